// The client half of the local API pipe: the pipe opened for overlapped I/O, each read or write waited for on
// the calling thread with the deadline as the wait's time-out, and an abort event that ends any wait from
// another thread.
#include "platform/local_ipc.h"

#include <windows.h>

#include <algorithm>
#include <atomic>

#include "platform/windows/win_util.h"

namespace ambertide::platform {

namespace {

constexpr auto kDefaultDialTimeout = std::chrono::seconds(5);
constexpr auto kBusyRetry = std::chrono::milliseconds(20);

// Milliseconds to wait until t (rounded up, so that the deadline has passed when the wait times out), or
// INFINITE.
DWORD WaitMillis(std::optional<IpcClock::time_point> t) {
  if (!t) return INFINITE;
  auto left = *t - IpcClock::now();
  if (left <= IpcClock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<DWORD>(std::min<int64_t>(ms, 24LL * 3600 * 1000));
}

class PipeClientConn final : public IpcClientConn {
 public:
  PipeClientConn(win::Handle pipe, win::Handle io_event, win::Handle abort_event)
      : pipe_(std::move(pipe)), io_event_(std::move(io_event)), abort_event_(std::move(abort_event)) {}

  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 30));
    auto n = Io("read", [&](OVERLAPPED* ov) { return ::ReadFile(pipe_.get(), buf.data(), chunk, nullptr, ov); });
    if (!n) return n;
    // A successful read of nothing into a non-empty buffer is the end of the stream as well.
    if (*n == 0) return Fail(kErrIpcEOF);
    return n;
  }

  Status Write(std::string_view data) override {
    while (!data.empty()) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
      auto n =
          Io("write", [&](OVERLAPPED* ov) { return ::WriteFile(pipe_.get(), data.data(), chunk, nullptr, ov); });
      if (!n) return std::unexpected(n.error());
      data.remove_prefix(*n);
    }
    return Ok();
  }

  void SetDeadline(std::optional<IpcClock::time_point> t) override { deadline_ = t; }

  // A named pipe has no half-close: the server reads the end of the stream only when the handle closes.
  // Every request of the protocol ends with a line feed, so nothing waits for it.
  void CloseWrite() override {}

  void Abort() override {
    aborted_ = true;
    SetEvent(abort_event_.get());
  }

 private:
  // Starts one overlapped operation and waits for it, for the deadline or for Abort, whichever comes first.
  template <class Start>
  Result<size_t> Io(std::string_view op, Start start) {
    if (aborted_) return Fail(kErrIpcEOF);
    OVERLAPPED ov{};
    ov.hEvent = io_event_.get();
    ResetEvent(ov.hEvent);
    DWORD err = start(&ov) ? ERROR_SUCCESS : GetLastError();
    if (err != ERROR_SUCCESS && err != ERROR_IO_PENDING) return Fail(Mapped(op, err));
    bool timed_out = false;
    if (err == ERROR_IO_PENDING) {
      HANDLE waits[] = {ov.hEvent, abort_event_.get()};
      DWORD w = WaitForMultipleObjects(2, waits, FALSE, WaitMillis(deadline_));
      if (w != WAIT_OBJECT_0) {
        // Cancelled, the operation still completes (possibly with what it had transferred); the structure must
        // stay alive until it has.
        timed_out = w == WAIT_TIMEOUT;
        CancelIoEx(pipe_.get(), &ov);
      }
    }
    DWORD n = 0;
    if (GetOverlappedResult(pipe_.get(), &ov, &n, TRUE)) return static_cast<size_t>(n);
    err = GetLastError();
    if (err == ERROR_OPERATION_ABORTED) {
      if (timed_out) return Fail(kErrIpcTimeout);
      if (aborted_) return Fail(kErrIpcEOF);
    }
    return Fail(Mapped(op, err));
  }

  static Error Mapped(std::string_view op, DWORD err) {
    if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_HANDLE_EOF) {
      return kErrIpcEOF;
    }
    return win::Win32Error(op, err);
  }

  win::Handle pipe_;
  win::Handle io_event_;
  win::Handle abort_event_;
  std::optional<IpcClock::time_point> deadline_;
  std::atomic<bool> aborted_{false};
};

}  // namespace

Result<std::unique_ptr<IpcClientConn>> DialIpc(const Ctx& ctx, std::string_view name) {
  std::string what = "dial " + std::string(name);
  std::wstring wname = win::Wide(name);
  auto deadline = ctx.Deadline().value_or(IpcClock::now() + kDefaultDialTimeout);
  for (;;) {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    // Identification level: the agent may learn who the client is but cannot act as it.
    win::Handle pipe(CreateFileW(wname.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe.valid()) {
      win::Handle io_event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      win::Handle abort_event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!io_event.valid() || !abort_event.valid()) return std::unexpected(win::LastError(what + ": event"));
      return std::make_unique<PipeClientConn>(std::move(pipe), std::move(io_event), std::move(abort_event));
    }
    DWORD err = GetLastError();
    if (err != ERROR_PIPE_BUSY) return std::unexpected(win::Win32Error(what, err));
    if (IpcClock::now() >= deadline) return std::unexpected(win::Win32Error(what, err));
    auto wait = std::min<IpcClock::duration>(kBusyRetry, deadline - IpcClock::now());
    if (ctx.WaitFor(wait)) {
      if (auto e = ctx.Err()) return std::unexpected(*e);
    }
  }
}

bool IpcMayConnect(std::string_view /*user*/) { return true; }

}  // namespace ambertide::platform
