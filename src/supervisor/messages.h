// The line protocol on the agent child's standard output: lines that begin with "ambertide-supervisor "
// are messages to the supervisor ("listen <public> <child>" once the child listens, "idle" when it no
// longer does); every other line is the child's own output. Also the line framing of that stream, which
// never fails: an over-long line is cut and reported as output. Plain functions, no I/O.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace ambertide::supervisor {

inline constexpr std::string_view kMessagePrefix = "ambertide-supervisor ";
// Lines are read up to this many bytes; the rest of a longer line is dropped.
inline constexpr size_t kMaxLine = 64 * 1024;

struct Message {
  enum Kind {
    kOutput,   // not a message: the child's own output line
    kListen,   // the child listens at child_addr for the public address public_addr
    kIdle,     // the child no longer listens
    kUnknown,  // a message this supervisor does not know; text holds it
  };
  Kind kind = kOutput;
  std::string public_addr;
  std::string child_addr;
  std::string text;  // kOutput: the line; kUnknown: the message after the prefix
};

// One line (without its line break) of the child's standard output.
Message ParseLine(std::string_view line);

// Whether an announced child address may be relayed to: "localhost" or a loopback IP address, with or
// without a port.
bool IsLoopbackAddress(std::string_view addr);

// Splits a byte stream into lines: "\n" ends a line and a "\r" before it is dropped. A line longer than
// kMaxLine is delivered cut to kMaxLine bytes with truncated set, and its rest is skipped.
class LineSplitter {
 public:
  using OnLine = std::function<void(std::string_view line, bool truncated)>;
  void Feed(std::string_view data, const OnLine& on_line);
  // Delivers a last line that had no line break.
  void Finish(const OnLine& on_line);

 private:
  void Deliver(const OnLine& on_line);
  std::string line_;
  bool overflow_ = false;
};

}  // namespace ambertide::supervisor
