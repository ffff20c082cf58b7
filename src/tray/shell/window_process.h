// Window processes of the tray: the own executable started with fixed arguments, optionally with a pipe to
// its standard input (the hidden popover), tracked until it ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ambertide::tray::shell {

class WindowProcess {
 public:
  virtual ~WindowProcess() = default;  // a process still running is left to run
  virtual int64_t Pid() const = 0;
  // Writes to the process's standard input (only when started with a pipe).
  virtual Status Write(std::string_view data) = 0;
  // Blocks until the process ended (once reaped, returns at once).
  virtual void Wait() = 0;
  // Ends the process (nothing once it has been reaped).
  virtual void Kill() = 0;
};

// Starts program with args and this process's environment; stdin_pipe connects a pipe to its standard
// input (else it reads nothing). Standard output and error are this process's.
Result<std::unique_ptr<WindowProcess>> StartProcess(const std::filesystem::path& program,
                                                    const std::vector<std::string>& args, bool stdin_pipe);

// Starts a window process and lets it run by itself (reaped in the background).
Status StartDetached(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace ambertide::tray::shell
