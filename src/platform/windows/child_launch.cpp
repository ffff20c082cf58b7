#include "platform/windows/child_launch.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace ambertide::platform::win {

namespace {

using Clock = std::chrono::steady_clock;

// Short slices, so that an ended context is noticed soon.
constexpr DWORD kSliceMs = 100;
constexpr size_t kWriteChunk = 65536;

}  // namespace

Status ChildPipe::Open(bool parent_reads) {
  static std::atomic<uint64_t> counter{0};
  std::wstring name = L"\\\\.\\pipe\\ambertide-child-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(++counter) + L"-" + std::to_wstring(GetTickCount64());
  DWORD dir = parent_reads ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND;
  parent.reset(CreateNamedPipeW(name.c_str(), dir | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                1, 65536, 65536, 0, nullptr));
  if (!parent.valid()) return std::unexpected(LastError("pipe"));
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  child.reset(CreateFileW(name.c_str(), parent_reads ? GENERIC_WRITE : GENERIC_READ, 0, &inherit,
                          OPEN_EXISTING, 0, nullptr));
  if (!child.valid()) return std::unexpected(LastError("pipe"));
  return Ok();
}

Handle InheritableCopy(HANDLE h) {
  HANDLE dup = nullptr;
  if (h == nullptr || h == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return Handle();
  }
  return Handle(dup);
}

Result<Started> Launch(const ChildCommand& cmd, HANDLE in, HANDLE out, HANDLE err, const LaunchAs& as) {
  std::string what = "start " + cmd.program.string();
  std::vector<HANDLE> inherit;
  for (HANDLE h : {in, out, err}) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE &&
        std::find(inherit.begin(), inherit.end(), h) == inherit.end())
      inherit.push_back(h);
  }
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return std::unexpected(LastError(what));
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~ListGuard() { DeleteProcThreadAttributeList(a); }
  } guard{attrs};
  if (!inherit.empty() &&
      !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                 inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return std::unexpected(LastError(what));
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;
  std::wstring line = CommandLine(cmd.program, cmd.args);
  std::wstring cwd = as.cwd.wstring();
  DWORD flags = as.flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
  void* env = const_cast<wchar_t*>(as.env);
  const wchar_t* dir = cwd.empty() ? nullptr : cwd.c_str();
  PROCESS_INFORMATION pi{};
  BOOL ok = as.token != nullptr
                ? CreateProcessAsUserW(as.token, nullptr, line.data(), nullptr, nullptr, !inherit.empty(),
                                       flags, env, dir, &si.StartupInfo, &pi)
                : CreateProcessW(nullptr, line.data(), nullptr, nullptr, !inherit.empty(), flags, env, dir,
                                 &si.StartupInfo, &pi);
  if (!ok) return std::unexpected(LastError(what));
  CloseHandle(pi.hThread);
  return Started{Handle(pi.hProcess), pi.dwProcessId};
}

PendingIo::PendingIo() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) { ov_.hEvent = event_.get(); }

bool PendingIo::StartRead(HANDLE pipe, std::span<char> buf) {
  if (pending_) return true;
  pipe_ = pipe;
  ResetEvent(event_.get());
  if (ReadFile(pipe, buf.data(), static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 30)), nullptr, &ov_) ||
      GetLastError() == ERROR_IO_PENDING) {
    pending_ = true;
    return true;
  }
  return false;
}

bool PendingIo::StartWrite(HANDLE pipe, std::string_view data) {
  if (pending_) return true;
  pipe_ = pipe;
  ResetEvent(event_.get());
  if (WriteFile(pipe, data.data(), static_cast<DWORD>(std::min(data.size(), kWriteChunk)), nullptr, &ov_) ||
      GetLastError() == ERROR_IO_PENDING) {
    pending_ = true;
    return true;
  }
  return false;
}

std::optional<size_t> PendingIo::Finish() {
  pending_ = false;
  DWORD n = 0;
  if (!GetOverlappedResult(pipe_, &ov_, &n, TRUE)) return std::nullopt;
  return n;
}

void PendingIo::Cancel() {
  if (!pending_) return;
  CancelIoEx(pipe_, &ov_);
  DWORD n = 0;
  GetOverlappedResult(pipe_, &ov_, &n, TRUE);
  pending_ = false;
}

int ExitCode(HANDLE process) {
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return -1;
  return static_cast<int>(code);
}

Exchanged Exchange(const Ctx& ctx, Clock::time_point deadline, HANDLE process, Handle in,
                   std::string_view input, HANDLE out, HANDLE err, size_t out_limit, size_t err_limit) {
  Exchanged r;
  auto give_up = [&] { return ctx.Done() || Clock::now() >= deadline; };
  HANDLE pipes[2] = {out, err};
  std::string* sinks[2] = {&r.out, &r.err};
  const size_t limits[2] = {out_limit, err_limit};
  bool open[2] = {true, true};
  char bufs[2][4096];
  PendingIo reads[2];
  PendingIo write;
  size_t written = 0;
  auto close_input = [&] {
    write.Cancel();
    in.reset();
  };
  if (input.empty()) close_input();
  // Both outputs are read until they end, as the program's own end may leave a grandchild holding them.
  while (open[0] || open[1]) {
    if (give_up()) {
      r.expired = true;
      break;
    }
    std::vector<HANDLE> waits;
    int index[3] = {-1, -1, -1};
    for (int i = 0; i < 2; ++i) {
      if (!open[i]) continue;
      if (!reads[i].StartRead(pipes[i], bufs[i])) {
        open[i] = false;
        continue;
      }
      index[i] = static_cast<int>(waits.size());
      waits.push_back(reads[i].event());
    }
    if (in.valid()) {
      if (write.StartWrite(in.get(), input.substr(written))) {
        index[2] = static_cast<int>(waits.size());
        waits.push_back(write.event());
      } else {
        close_input();  // the child closed its input: the rest is not wanted
      }
    }
    if (waits.empty()) break;
    if (WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, kSliceMs) ==
        WAIT_TIMEOUT) {
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (index[i] < 0 || WaitForSingleObject(reads[i].event(), 0) != WAIT_OBJECT_0) continue;
      auto n = reads[i].Finish();
      if (!n) {
        open[i] = false;
        continue;
      }
      size_t room = limits[i] - std::min(limits[i], sinks[i]->size());
      sinks[i]->append(bufs[i], std::min(room, *n));
    }
    if (index[2] >= 0 && WaitForSingleObject(write.event(), 0) == WAIT_OBJECT_0) {
      auto n = write.Finish();
      written = n ? written + *n : input.size();
      if (written >= input.size()) close_input();
    }
  }
  for (auto& read : reads) read.Cancel();
  close_input();
  // The child may outlive its output streams; waiting for it still ends with the context and the deadline.
  while (!r.expired && WaitForSingleObject(process, kSliceMs) == WAIT_TIMEOUT) {
    if (give_up()) r.expired = true;
  }
  if (r.expired && WaitForSingleObject(process, 0) == WAIT_TIMEOUT) TerminateProcess(process, 1);
  WaitForSingleObject(process, INFINITE);
  if (!r.expired) r.exit_code = ExitCode(process);
  return r;
}

}  // namespace ambertide::platform::win
