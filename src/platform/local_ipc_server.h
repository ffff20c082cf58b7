// The listening half of the local IPC seam (see local_ipc.h): the agent owns the pipe name, accepts one
// client connection after another and learns from the operating system who is on the other end.
// Connections are served as coroutines on the agent's io_context.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/logger.h"
#include "platform/local_ipc.h"

namespace ambertide::platform {

// The server end of one connection. It belongs to a strand of its own (executor()) and is used only from
// coroutines on that strand.
class IpcConn {
 public:
  virtual ~IpcConn() = default;
  // Reads at least one byte; fails with kErrIpcEOF at the end of the stream, and with kErrIpcTimeout when
  // the deadline cancelled it.
  virtual boost::asio::awaitable<Result<size_t>> ReadSome(std::span<char> buf) = 0;
  // Writes all of data (which stays valid until the write completes); kErrIpcTimeout when the deadline
  // cancelled it.
  virtual boost::asio::awaitable<Status> Write(std::string_view data) = 0;
  // When t arrives (at once when it has passed) the reads and writes in progress at that moment are
  // cancelled; reads and writes started afterwards are not affected. nullopt: no deadline.
  virtual void SetDeadline(std::optional<IpcClock::time_point> t) = 0;
  virtual IpcPeer Peer() const = 0;
  virtual void Close() = 0;
  virtual boost::asio::any_io_executor executor() const = 0;
};

class IpcListener {
 public:
  virtual ~IpcListener() = default;
  // Waits for the next client, identifies it and returns its connection on a new strand of the listener's
  // executor. A client that cannot be identified is logged as "local_api_peer_refused" and dropped. After
  // Close it fails with kErrIpcListenerClosed.
  virtual boost::asio::awaitable<Result<std::unique_ptr<IpcConn>>> Accept() = 0;
  // Safe from any thread, also while Accept waits; later calls do nothing. The name is given up.
  virtual void Close() = 0;
  // The pipe name as given to ListenIpc.
  virtual const std::string& Name() const = 0;
};

// Takes the pipe name and listens on it, with connections served on ex (the io_context's executor, not a
// strand). Fails when a live server already owns the name, when the name is not a pipe name, or when the
// place of the socket is not safe from other users.
Result<std::unique_ptr<IpcListener>> ListenIpc(boost::asio::any_io_executor ex, std::string_view name,
                                               Logger log);

}  // namespace ambertide::platform
