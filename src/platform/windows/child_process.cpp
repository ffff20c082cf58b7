// Child processes with CreateProcessW (see child_launch.h): the supervisor's child, whose output is read
// with overlapped I/O so that a read can also be interrupted, and system tools run to their end.
#include "platform/child_process.h"

#include <windows.h>

#include <algorithm>
#include <mutex>

#include "platform/windows/child_launch.h"

namespace ambertide::platform {

namespace {

using std::chrono::milliseconds;
using win::ChildPipe;
using win::InheritableCopy;
using win::Launch;

class WinChild : public ChildProcess {
 public:
  WinChild(win::Started s, win::Handle in, win::Handle out)
      : process_(std::move(s.process)),
        pid_(s.pid),
        in_(std::move(in)),
        out_(std::move(out)),
        wake_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  Result<size_t> ReadOutput(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    std::lock_guard lock(read_mu_);
    if (WaitForSingleObject(wake_.get(), 0) == WAIT_OBJECT_0) return size_t{0};
    win::PendingIo read;
    if (!read.StartRead(out_.get(), buf)) return ReadEnd();
    HANDLE waits[] = {read.event(), wake_.get()};
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
      read.Cancel();
      return size_t{0};
    }
    auto n = read.Finish();
    if (!n) return ReadEnd();
    return *n;
  }

  void InterruptRead() override { SetEvent(wake_.get()); }

  void CloseInput() override {
    std::lock_guard lock(mu_);
    in_.reset();
  }

  Result<int> Wait() override {
    if (WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) {
      return std::unexpected(win::LastError("wait"));
    }
    return win::ExitCode(process_.get());
  }

  void Kill() override {
    if (WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) TerminateProcess(process_.get(), 1);
  }

  int64_t Pid() const override { return pid_; }

 private:
  static Result<size_t> ReadEnd() {
    DWORD err = GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF || err == ERROR_OPERATION_ABORTED) return size_t{0};
    return std::unexpected(win::Win32Error("read child output", err));
  }

  win::Handle process_;
  const DWORD pid_;
  std::mutex mu_;
  std::mutex read_mu_;
  win::Handle in_;
  win::Handle out_;
  win::Handle wake_;
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> StartChild(const ChildCommand& cmd) {
  ChildPipe in, out;
  if (auto st = in.Open(false); !st) return std::unexpected(st.error());
  if (auto st = out.Open(true); !st) return std::unexpected(st.error());
  win::Handle err = InheritableCopy(GetStdHandle(STD_ERROR_HANDLE));
  auto started = Launch(cmd, in.child.get(), out.child.get(), err.get());
  if (!started) return std::unexpected(started.error());
  return std::make_unique<WinChild>(std::move(*started), std::move(in.parent), std::move(out.parent));
}

Result<ProgramOutput> RunProgram(const Ctx& ctx, const ChildCommand& cmd, milliseconds timeout) {
  constexpr size_t kLimit = 1 << 20;
  ChildPipe out, err;
  if (auto st = out.Open(true); !st) return std::unexpected(st.error());
  if (auto st = err.Open(true); !st) return std::unexpected(st.error());
  win::Handle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  0, nullptr));
  win::Handle in = InheritableCopy(null_in.get());
  auto started = Launch(cmd, in.get(), out.child.get(), err.child.get(), {.flags = CREATE_NO_WINDOW});
  out.child.reset();
  err.child.reset();
  if (!started) return std::unexpected(started.error());
  auto x = win::Exchange(ctx, std::chrono::steady_clock::now() + timeout, started->process.get(),
                         win::Handle(), "", out.parent.get(), err.parent.get(), kLimit, kLimit);
  if (x.expired) {
    std::string program = cmd.program.string();
    if (ctx.Done()) return Fail(ctx.Err().value_or(Error(kErrCanceled)).Wrap(program));
    return Fail(program + ": timed out after " + std::to_string(timeout.count()) + " ms");
  }
  return ProgramOutput{.exit_code = x.exit_code, .out = std::move(x.out), .err = std::move(x.err)};
}

namespace {

class HandleWaiter : public ProcessWaiter {
 public:
  explicit HandleWaiter(win::Handle process) : process_(std::move(process)) {}
  bool WaitFor(milliseconds timeout) override {
    auto ms = static_cast<DWORD>(std::clamp<int64_t>(timeout.count(), 0, INFINITE - 1));
    return WaitForSingleObject(process_.get(), ms) == WAIT_OBJECT_0;
  }

 private:
  win::Handle process_;
};

}  // namespace

Result<std::unique_ptr<ProcessWaiter>> OpenProcessForWait(int64_t pid) {
  std::string what = "open process " + std::to_string(pid);
  if (pid <= 0 || pid > 0xFFFFFFFFLL) return Fail(what + ": no such process");
  win::Handle h(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!h.valid()) return std::unexpected(win::LastError(what));
  return std::make_unique<HandleWaiter>(std::move(h));
}

}  // namespace ambertide::platform
