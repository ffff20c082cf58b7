// The listening half of the local API pipe: byte-mode pipe instances created with the agent's access list
// (the first one with the first-instance flag, so that a second agent cannot take the name), waited on with
// an overlapped ConnectNamedPipe and served with overlapped reads and writes on the io_context's completion
// port. The client's process and session come from the pipe.
#include <windows.h>

#include <sddl.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <mutex>

#include "base/strings.h"
#include "platform/ipc_stream_conn.h"
#include "platform/local_ipc_server.h"
#include "platform/windows/win_util.h"

namespace ambertide::platform {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;
using PipeHandle = asio::windows::stream_handle;

namespace {

// System and Administrators get everything, interactively logged-on users read and write, nobody else
// anything; protected, so nothing is inherited.
constexpr wchar_t kPipeSddl[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)";
constexpr DWORD kPipeBuffer = 65536;

// How the pipe's errors read, and which of them end the stream (a client gone, with or without bytes unread).
struct PipeTraits {
  static Error CodeError(std::string_view op, const ErrorCode& ec) {
    if (ec.category() == asio::error::get_system_category()) {
      return win::Win32Error(op, static_cast<DWORD>(ec.value()));
    }
    return Error(std::string(op) + ": " + ToLowerAscii(ec.message()));
  }
  static bool IsEndOfStream(const ErrorCode& ec) {
    if (ec == asio::error::eof) return true;
    return ec.category() == asio::error::get_system_category() &&
           (ec.value() == ERROR_BROKEN_PIPE || ec.value() == ERROR_PIPE_NOT_CONNECTED);
  }
};
using PipeIpcConn = StreamIpcConn<PipeHandle, PipeTraits>;

// Waits for a client on the instance (an overlapped ConnectNamedPipe completed through the io_context). A
// client that connected before the wait began counts as connected.
template <class Token>
auto AsyncConnect(PipeHandle& pipe, Token&& token) {
  return asio::async_initiate<Token, void(ErrorCode)>(
      [&pipe](auto handler) {
        asio::windows::overlapped_ptr ov(
            pipe.get_executor(),
            [h = std::move(handler)](const ErrorCode& ec, size_t) mutable { std::move(h)(ec); });
        BOOL ok = ConnectNamedPipe(pipe.native_handle(), ov.get());
        DWORD err = GetLastError();
        if (ok || err == ERROR_IO_PENDING) {
          ov.release();  // the completion port delivers the outcome
        } else if (err == ERROR_PIPE_CONNECTED) {
          ov.complete(ErrorCode(), 0);
        } else {
          ov.complete(ErrorCode(static_cast<int>(err), asio::error::get_system_category()), 0);
        }
      },
      token);
}

class PipeIpcListener final : public IpcListener {
 public:
  PipeIpcListener(asio::any_io_executor ex, std::string name, PSECURITY_DESCRIPTOR sd, Logger log)
      : ex_(std::move(ex)), name_(std::move(name)), wname_(win::Wide(name_)), sd_(sd), log_(std::move(log)) {
    sa_ = SECURITY_ATTRIBUTES{sizeof sa_, sd_, FALSE};
  }
  ~PipeIpcListener() override {
    Close();
    LocalFree(sd_);
  }

  // A pipe instance on a strand of its own, registered with the io_context's completion port. Only the
  // listener's first instance claims the name.
  Result<std::unique_ptr<PipeHandle>> CreateInstance(bool first) {
    DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    DWORD pipe_mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    HANDLE h = CreateNamedPipeW(wname_.c_str(), open_mode, pipe_mode, PIPE_UNLIMITED_INSTANCES, kPipeBuffer,
                                kPipeBuffer, 0, &sa_);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::LastError("create pipe instance"));
    auto pipe = std::make_unique<PipeHandle>(asio::make_strand(ex_));
    ErrorCode ec;
    pipe->assign(h, ec);
    if (ec) {
      CloseHandle(h);
      return std::unexpected(PipeTraits::CodeError("create pipe instance", ec));
    }
    return pipe;
  }

  void SetFirst(std::unique_ptr<PipeHandle> first) { next_ = std::move(first); }

  asio::awaitable<Result<std::unique_ptr<IpcConn>>> Accept() override {
    for (;;) {
      std::unique_ptr<PipeHandle> inst;
      {
        std::lock_guard lock(mu_);
        if (closed_) {
          next_.reset();
          co_return Fail(kErrIpcListenerClosed);
        }
        inst = std::move(next_);
        waiting_ = inst != nullptr;
      }
      if (!inst) {
        // The waiting instance went with an Accept that was abandoned; the name is held by the others.
        auto fresh = CreateInstance(false);
        if (!fresh) co_return std::unexpected(fresh.error().Wrap("accept"));
        std::lock_guard lock(mu_);
        if (closed_) co_return Fail(kErrIpcListenerClosed);
        inst = std::move(*fresh);
        waiting_ = true;
      }
      ErrorCode ec;
      co_await AsyncConnect(*inst, asio::redirect_error(asio::use_awaitable, ec));
      {
        std::lock_guard lock(mu_);
        waiting_ = false;
        if (closed_) co_return Fail(kErrIpcListenerClosed);  // inst closes as it goes
        if (ec) {
          next_ = std::move(inst);  // waited on again by the next Accept
          co_return Fail(PipeTraits::CodeError("accept", ec));
        }
        auto fresh = CreateInstance(false);
        if (!fresh) {
          DisconnectNamedPipe(inst->native_handle());
          next_ = std::move(inst);
          co_return std::unexpected(fresh.error().Wrap("accept"));
        }
        next_ = std::move(*fresh);
      }
      auto peer = Identify(inst->native_handle());
      if (!peer) {
        log_.Warn("local_api_peer_refused", {{"error", peer.error()}});
        DisconnectNamedPipe(inst->native_handle());
        continue;  // inst closes as it goes
      }
      co_return std::make_unique<PipeIpcConn>(std::move(*inst), *peer);
    }
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      // Not waited on by an Accept (that one holds its instance itself): closing it gives the name up.
      next_.reset();
      if (!waiting_) return;
    }
    // An Accept waiting for a client wakes when one connects; this is that client, closed at once.
    HANDLE h = CreateFileW(wname_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }

  const std::string& Name() const override { return name_; }

 private:
  static Result<IpcPeer> Identify(HANDLE pipe) {
    ULONG pid = 0;
    if (!GetNamedPipeClientProcessId(pipe, &pid)) return std::unexpected(win::LastError("client process id"));
    DWORD session = 0;
    if (!ProcessIdToSessionId(pid, &session)) {
      return std::unexpected(win::LastError("session of process " + std::to_string(pid)));
    }
    return IpcPeer{.uid = -1, .pid = static_cast<int64_t>(pid), .session = static_cast<int64_t>(session)};
  }

  asio::any_io_executor ex_;
  std::string name_;
  std::wstring wname_;
  PSECURITY_DESCRIPTOR sd_;
  SECURITY_ATTRIBUTES sa_{};
  Logger log_;
  std::mutex mu_;
  bool closed_ = false;
  bool waiting_ = false;  // an Accept holds an instance and waits for a client on it
  std::unique_ptr<PipeHandle> next_;
};

}  // namespace

Result<std::unique_ptr<IpcListener>> ListenIpc(asio::any_io_executor ex, std::string_view name, Logger log) {
  std::string what = "listen " + std::string(name);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSddl, SDDL_REVISION_1, &sd, nullptr)) {
    return std::unexpected(win::LastError(what + ": security descriptor"));
  }
  auto ln = std::make_unique<PipeIpcListener>(std::move(ex), std::string(name), sd, std::move(log));
  // The first-instance flag refuses a name that another server holds; Wine ignores the flag, so the name is
  // also looked for first (without connecting to it: a wait for a free instance that fails at once when no
  // server has the name).
  if (WaitNamedPipeW(win::Wide(name).c_str(), 1) || GetLastError() != ERROR_FILE_NOT_FOUND) {
    return std::unexpected(win::Win32Error(what + ": create pipe instance", ERROR_ACCESS_DENIED));
  }
  auto first = ln->CreateInstance(true);
  if (!first) return std::unexpected(first.error().Wrap(what));
  ln->SetFirst(std::move(*first));
  return ln;
}

}  // namespace ambertide::platform
