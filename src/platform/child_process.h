// Child processes of the agent itself: the supervisor's agent child, with a pipe to its standard input (whose
// end tells it to stop) and one from its standard output (its announcements), its standard error shared with
// ours; short runs of system tools with their output captured; and waiting for a process that is not our
// child to end. Children start with the default signal handling, whatever this process blocks or ignores.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

namespace ambertide::platform {

struct ChildCommand {
  std::filesystem::path program;  // a path; a bare name is looked up in PATH
  std::vector<std::string> args;  // after the program name
};

// A started child with piped standard input and output. Every method may be called from any thread.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;  // closes the pipes; a child still running is left to run

  // Blocking read of the child's standard output: the number of bytes read, 0 at the end of the stream or
  // after InterruptRead.
  virtual Result<size_t> ReadOutput(std::span<char> buf) = 0;
  // Makes a blocked or later ReadOutput return 0 (for a reader that must not wait for grandchildren that
  // inherited the pipe).
  virtual void InterruptRead() = 0;
  // Closes the child's standard input (once; later calls do nothing).
  virtual void CloseInput() = 0;
  // Blocks until the child ends: its exit code, or -1 when a signal ended it.
  virtual Result<int> Wait() = 0;
  // Ends the child at once; nothing after it has been waited for.
  virtual void Kill() = 0;
  virtual int64_t Pid() const = 0;
};

// Starts the command with piped standard input and output; standard error is this process's.
Result<std::unique_ptr<ChildProcess>> StartChild(const ChildCommand& cmd);

struct ProgramOutput {
  int exit_code = -1;  // -1 when a signal ended it
  std::string out;
  std::string err;
};

// Runs a program to its end with its standard input empty and both outputs captured (each up to 1 MiB).
// Fails when it cannot be started, or when it outlasts the timeout or ctx (it is then killed).
Result<ProgramOutput> RunProgram(const Ctx& ctx, const ChildCommand& cmd, std::chrono::milliseconds timeout);

// Waits for a process that need not be our child (the service's process during an uninstall).
class ProcessWaiter {
 public:
  virtual ~ProcessWaiter() = default;
  // Whether the process ended within timeout.
  virtual bool WaitFor(std::chrono::milliseconds timeout) = 0;
};
Result<std::unique_ptr<ProcessWaiter>> OpenProcessForWait(int64_t pid);

}  // namespace ambertide::platform
