// The local IPC seam: the one channel between the agent service and its local clients (the tray in each
// session and the coding-assistant hook command). On Windows it is a named pipe; on Linux a Unix stream
// socket stands in for it (a pipe name "\\.\pipe\NAME" is the socket <machine root>/pipes/NAME, a name that
// is an absolute path is that path). This header is the client half, which both programs link; the
// listening half is in local_ipc_server.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"

namespace ambertide::platform {

inline constexpr ErrorId kErrIpcEOF{"EOF"};
inline constexpr ErrorId kErrIpcTimeout{"i/o timeout"};
inline constexpr ErrorId kErrIpcListenerClosed{"localapi: listener closed"};

// Who is on the other end of a server connection, as the operating system tells it. On Windows uid is -1
// and session is the terminal-services session; on Linux uid is the peer's user id and session the
// peer process's session id.
struct IpcPeer {
  int64_t uid = -1;
  int64_t pid = 0;
  int64_t session = 0;
};

using IpcClock = std::chrono::steady_clock;

// The client end of a connection. Calls block the calling thread (never an I/O thread); Abort may be
// called from any thread and ends the I/O in progress and all later I/O.
class IpcClientConn {
 public:
  virtual ~IpcClientConn() = default;
  // Reads at least one byte; fails with kErrIpcEOF at the end of the stream and kErrIpcTimeout after the
  // deadline.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Writes all of data; kErrIpcTimeout after the deadline.
  virtual Status Write(std::string_view data) = 0;
  // Reads and writes fail with kErrIpcTimeout once t has passed; nullopt clears the deadline.
  virtual void SetDeadline(std::optional<IpcClock::time_point> t) = 0;
  // Ends the sending direction; the server reads the end of the stream.
  virtual void CloseWrite() = 0;
  virtual void Abort() = 0;
};

// Connects to the server of the pipe name. The deadline is ctx's, or 5 seconds from now when it has none;
// while the server is busy (every instance taken, or its queue of waiting connections full) the connect is
// retried every 20 ms until the deadline; cancelling ctx ends the wait with ctx's error. Any other failure
// (no server at all, for instance) is returned at once.
Result<std::unique_ptr<IpcClientConn>> DialIpc(const Ctx& ctx, std::string_view name);

// Whether the local user account may reach the local API: the pipe admits every local user.
bool IpcMayConnect(std::string_view user);

}  // namespace ambertide::platform
