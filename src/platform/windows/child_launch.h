// What the Windows child processes share: pipes whose parent end is overlapped, starting a program with
// exactly its three standard handles (an explicit inherit list, so that a child started at the same time on
// another thread never holds our pipes), optionally as another user, and the exchange with a child that
// runs to its end: its input written, both outputs read up to a limit, the caller's context and a deadline
// watched.
#pragma once

#include <windows.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "platform/child_process.h"
#include "platform/windows/win_util.h"

namespace ambertide::platform::win {

// A pipe whose parent end is overlapped (a named pipe of a unique name; anonymous pipes cannot be) and
// whose child end is an inheritable handle, to be closed in the parent once the child has started.
struct ChildPipe {
  Handle parent;
  Handle child;

  // parent_reads: the child writes (its output); otherwise the child reads (its input).
  Status Open(bool parent_reads);
};

// An inheritable copy of one of our own handles (standard error), for a child's inherit list; invalid when
// there is none.
Handle InheritableCopy(HANDLE h);

struct Started {
  Handle process;
  DWORD pid = 0;
};

// How a child starts beyond its command and standard handles.
struct LaunchAs {
  HANDLE token = nullptr;        // another user's primary token; nullptr: as this process
  const wchar_t* env = nullptr;  // an environment block (UTF-16); nullptr: ours
  std::filesystem::path cwd;     // empty: ours
  DWORD flags = 0;               // more creation flags
};

// Starts the command with the three handles as its standard input, output and error (any may be invalid:
// the child then has none there); only they are inherited.
Result<Started> Launch(const ChildCommand& cmd, HANDLE in, HANDLE out, HANDLE err, const LaunchAs& as = {});

// One overlapped read or write at a time on a parent pipe end.
class PendingIo {
 public:
  PendingIo();
  ~PendingIo() { Cancel(); }
  PendingIo(const PendingIo&) = delete;
  PendingIo& operator=(const PendingIo&) = delete;
  HANDLE event() const { return event_.get(); }
  bool pending() const { return pending_; }

  // Starts a read into buf (or a write of data) unless one is in progress; false when the pipe has ended.
  bool StartRead(HANDLE pipe, std::span<char> buf);
  bool StartWrite(HANDLE pipe, std::string_view data);
  // The bytes of the completed operation; nullopt at the end of the stream or on an error.
  std::optional<size_t> Finish();
  void Cancel();

 private:
  Handle event_;
  OVERLAPPED ov_{};
  HANDLE pipe_ = nullptr;
  bool pending_ = false;
};

int ExitCode(HANDLE process);

struct Exchanged {
  std::string out;
  std::string err;
  bool expired = false;  // the context ended or the deadline passed; the child was then killed
  int exit_code = -1;    // when not expired
};

// Writes input to the child (then closes `in`; an empty input closes it at once), reads both outputs to
// their ends keeping up to the limits (the rest is read and dropped), then waits for the child. The child is
// killed when ctx ends or the deadline passes first.
Exchanged Exchange(const Ctx& ctx, std::chrono::steady_clock::time_point deadline, HANDLE process, Handle in,
                   std::string_view input, HANDLE out, HANDLE err, size_t out_limit, size_t err_limit);

}  // namespace ambertide::platform::win
