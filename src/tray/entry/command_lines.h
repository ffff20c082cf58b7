// The commands of a hidden popover's standard input (the menu process writes "show" to show it): each line
// with surrounding white space removed, read within a bound of bytes per line.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace ambertide::tray::entry {

// Splits the input into its commands. A line longer than kMaxCommandLine bytes is no command: it is dropped
// whole, and never kept in memory beyond the bound.
class CommandLines {
 public:
  static constexpr size_t kMaxCommandLine = 65536;
  using Emit = std::function<void(std::string line)>;

  void Feed(std::string_view bytes, const Emit& emit);
  // The end of input: a last line without its line feed is a command too.
  void Finish(const Emit& emit);

 private:
  std::string line_;
  bool too_long_ = false;
};

}  // namespace ambertide::tray::entry
