// The local API server: accepts connections on the agent's pipe, reads one request line from each, answers
// it from the backend and closes. Connections are coroutines on the agent's io_context; every backend call
// (and the parsing of the request) runs on a thread of the blocking pool, never on an I/O thread. A client
// that sends nothing, stalls, or never reads its answer is bounded by the connection's deadlines, and at
// most 255 connections are served at once (like the pipe's instance limit); further clients wait in the
// socket's queue.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "base/ctx.h"
#include "base/logger.h"
#include "localapi/backend.h"
#include "localapi/records.h"
#include "platform/local_ipc_server.h"

namespace ambertide::localapi {

// Listens on the pipe name (see platform::ListenIpc), connections served on ex, the io_context's executor.
// Fails when a live server already owns the name.
Result<std::shared_ptr<platform::IpcListener>> Listen(boost::asio::any_io_executor ex, std::string_view name,
                                                      Logger log);

struct ServerOptions {
  // Set when a connection is accepted: the request must arrive (and the answer be written) by then.
  std::chrono::milliseconds deadline{30000};
  // After the answer is written: how long the client has to close its end.
  std::chrono::milliseconds linger{2000};
  // The context of each backend call, independent of the connection.
  std::chrono::milliseconds request_timeout{29000};
  size_t max_connections = 255;
};

class Server {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // backend must be safe for concurrent calls.
  Server(std::shared_ptr<Backend> backend, Logger log, ServerOptions opts = {});

  // The rate limit's clock; the steady clock when unset.
  void SetClock(Clock now);

  // Accepts connections until the listener is closed and serves each in a task of its own on its own
  // strand. Returns when the listener is closed; connections in progress finish on their deadlines.
  boost::asio::awaitable<void> Serve(std::shared_ptr<platform::IpcListener> ln);

  // The answer to one complete request line (line feed included or not): bad_request for JSON that is
  // not a request and for a request over 32768 bytes that is not a hook_check, else answer(). A refusal is
  // logged as "local_api_refused" (debug) with the peer.
  Response Respond(const Ctx& ctx, std::string_view line, const Peer& peer);

  // The operation table: validate the members, apply the rate limit, call the backend, map the outcome.
  Response answer(const Ctx& ctx, const Request& req);

  // Whether op may run now under its rate-limit window; an allowed call starts a new window.
  bool allow(std::string_view op);

  // Connections being served.
  size_t Active() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ambertide::localapi
