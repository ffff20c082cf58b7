// Child processes with CreateProcessW: the command line quoted as the C runtime splits it, the child given
// exactly its three standard handles (an explicit inherit list, so a child started at the same time on
// another thread never holds our pipes), and the output pipes read with overlapped I/O so that a wait can
// also watch the process, a deadline and an interruption.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/child_process.h"
#include "platform/windows/win_util.h"

namespace ambertide::platform {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A pipe whose parent end is overlapped (a named pipe of a unique name; anonymous pipes cannot be) and
// whose child end is an inheritable duplicate, closed in the parent once the child has started.
struct ChildPipe {
  win::Handle parent;
  win::Handle child;

  // parent_reads: the child writes (its output); otherwise the child reads (its input).
  Status Open(bool parent_reads) {
    static std::atomic<uint64_t> counter{0};
    std::wstring name = L"\\\\.\\pipe\\ambertide-child-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(++counter) + L"-" + std::to_wstring(GetTickCount64());
    DWORD dir = parent_reads ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND;
    parent.reset(CreateNamedPipeW(name.c_str(), dir | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                  65536, 65536, 0, nullptr));
    if (!parent.valid()) return std::unexpected(win::LastError("pipe"));
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    child.reset(CreateFileW(name.c_str(), parent_reads ? GENERIC_WRITE : GENERIC_READ, 0, &inherit, OPEN_EXISTING,
                            0, nullptr));
    if (!child.valid()) return std::unexpected(win::LastError("pipe"));
    return Ok();
  }
};

// An inheritable copy of one of our own handles (standard error), for a child's inherit list.
win::Handle InheritableCopy(HANDLE h) {
  HANDLE dup = nullptr;
  if (h == nullptr || h == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return win::Handle();
  }
  return win::Handle(dup);
}

struct Started {
  win::Handle process;
  DWORD pid = 0;
};

// Starts the command with the three handles as its standard input, output and error (any may be invalid:
// the child then has none there); only they are inherited.
Result<Started> Launch(const ChildCommand& cmd, HANDLE in, HANDLE out, HANDLE err, DWORD flags) {
  std::string what = "start " + cmd.program.string();
  std::vector<HANDLE> inherit;
  for (HANDLE h : {in, out, err}) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE && std::find(inherit.begin(), inherit.end(), h) == inherit.end())
      inherit.push_back(h);
  }
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return std::unexpected(win::LastError(what));
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~ListGuard() { DeleteProcThreadAttributeList(a); }
  } guard{attrs};
  if (!inherit.empty() && !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                                     inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return std::unexpected(win::LastError(what));
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;
  std::wstring line = win::CommandLine(cmd.program, cmd.args);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, !inherit.empty(),
                      flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                      &si.StartupInfo, &pi)) {
    return std::unexpected(win::LastError(what));
  }
  CloseHandle(pi.hThread);
  return Started{win::Handle(pi.hProcess), pi.dwProcessId};
}

// One overlapped read at a time on a parent pipe end.
class PendingRead {
 public:
  PendingRead() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) { ov_.hEvent = event_.get(); }
  ~PendingRead() { Cancel(); }
  HANDLE event() const { return event_.get(); }

  // Starts a read into buf unless one is in progress; false when the stream has ended.
  bool Start(HANDLE pipe, std::span<char> buf) {
    if (pending_) return true;
    pipe_ = pipe;
    ResetEvent(event_.get());
    if (ReadFile(pipe, buf.data(), static_cast<DWORD>(buf.size()), nullptr, &ov_) ||
        GetLastError() == ERROR_IO_PENDING) {
      pending_ = true;
      return true;
    }
    return false;
  }
  // The bytes of the completed read; nullopt at the end of the stream or on an error.
  std::optional<size_t> Finish() {
    pending_ = false;
    DWORD n = 0;
    if (!GetOverlappedResult(pipe_, &ov_, &n, TRUE)) return std::nullopt;
    return n;
  }
  void Cancel() {
    if (!pending_) return;
    CancelIoEx(pipe_, &ov_);
    DWORD n = 0;
    GetOverlappedResult(pipe_, &ov_, &n, TRUE);
    pending_ = false;
  }

 private:
  win::Handle event_;
  OVERLAPPED ov_{};
  HANDLE pipe_ = nullptr;
  bool pending_ = false;
};

int ExitCode(HANDLE process) {
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return -1;
  return static_cast<int>(code);
}

class WinChild : public ChildProcess {
 public:
  WinChild(Started s, win::Handle in, win::Handle out)
      : process_(std::move(s.process)),
        pid_(s.pid),
        in_(std::move(in)),
        out_(std::move(out)),
        wake_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  Result<size_t> ReadOutput(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    std::lock_guard lock(read_mu_);
    if (WaitForSingleObject(wake_.get(), 0) == WAIT_OBJECT_0) return size_t{0};
    PendingRead read;
    if (!read.Start(out_.get(), buf.first(std::min<size_t>(buf.size(), 1u << 30)))) return ReadEnd();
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
    return ExitCode(process_.get());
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
  auto started = Launch(cmd, in.child.get(), out.child.get(), err.get(), 0);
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
  auto started = Launch(cmd, in.get(), out.child.get(), err.child.get(), CREATE_NO_WINDOW);
  out.child.reset();
  err.child.reset();
  if (!started) return std::unexpected(started.error());

  ProgramOutput result;
  const auto deadline = Clock::now() + timeout;
  bool expired = false;
  HANDLE pipes[2] = {out.parent.get(), err.parent.get()};
  std::string* sinks[2] = {&result.out, &result.err};
  bool open[2] = {true, true};
  char bufs[2][4096];
  PendingRead reads[2];
  // Both outputs are read until they end, as the program's own end may leave a grandchild holding them.
  while (open[0] || open[1]) {
    if (ctx.Done() || Clock::now() >= deadline) {
      expired = true;
      break;
    }
    std::vector<HANDLE> waits;
    int index[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (!open[i]) continue;
      if (!reads[i].Start(pipes[i], bufs[i])) {
        open[i] = false;
        continue;
      }
      index[i] = static_cast<int>(waits.size());
      waits.push_back(reads[i].event());
    }
    if (waits.empty()) break;
    // Short slices so that a cancelled ctx is noticed soon.
    DWORD w = WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, 100);
    if (w == WAIT_TIMEOUT) continue;
    for (int i = 0; i < 2; ++i) {
      if (index[i] < 0 || WaitForSingleObject(reads[i].event(), 0) != WAIT_OBJECT_0) continue;
      auto n = reads[i].Finish();
      if (!n) {
        open[i] = false;
        continue;
      }
      size_t room = kLimit - std::min(kLimit, sinks[i]->size());
      sinks[i]->append(bufs[i], std::min(room, *n));
    }
  }
  for (auto& r : reads) r.Cancel();
  HANDLE process = started->process.get();
  if (expired && WaitForSingleObject(process, 0) == WAIT_TIMEOUT) TerminateProcess(process, 1);
  WaitForSingleObject(process, INFINITE);
  if (expired) {
    std::string program = cmd.program.string();
    if (ctx.Done()) return Fail(ctx.Err().value_or(Error(kErrCanceled)).Wrap(program));
    return Fail(program + ": timed out after " + std::to_string(timeout.count()) + " ms");
  }
  result.exit_code = ExitCode(process);
  return result;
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
