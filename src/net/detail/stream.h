// Asio-level pieces shared by the two files of this package that do network I/O (stream.cpp, server.cpp):
// the TCP connection type behind Conn, a one-shot event coroutines can wait for, and error texts.
// Nothing outside src/net includes this header.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/conn.h"
#include "net/io.h"

namespace ambertide::net::detail {

using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// A one-shot event: Set wakes every waiter and every later Wait completes at once. Set is safe from any
// thread; waiters resume on their own executors. Waits are parked on a timer of the io_context, so a
// context destroyed with waiters pending destroys them too (a waiter's frame often owns the event).
class AsyncEvent {
 public:
  explicit AsyncEvent(const Executor& ex) : timer_(ex, Clock::time_point::max()) {}

  void Set() {
    std::lock_guard lock(mu_);
    if (set_) return;
    set_ = true;
    timer_.cancel();
  }
  bool IsSet() const {
    std::lock_guard lock(mu_);
    return set_;
  }

  // Completes once the event is set (the error code carries nothing).
  template <class Token>
  auto AsyncWait(Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode)>(
        [this](auto handler) {
          std::lock_guard lock(mu_);
          if (set_) {
            auto ex = asio::get_associated_executor(handler, timer_.get_executor());
            asio::post(ex, asio::append(std::move(handler), ErrorCode()));
            return;
          }
          timer_.async_wait(std::move(handler));
        },
        token);
  }

  // The caller keeps the event alive while it waits.
  asio::awaitable<void> Wait() {
    ErrorCode ignored;
    co_await AsyncWait(asio::redirect_error(asio::use_awaitable, ignored));
  }

 private:
  mutable std::mutex mu_;
  bool set_ = false;
  asio::steady_timer timer_;
};

// "read: connection reset by peer".
Error SocketError(std::string_view op, const ErrorCode& ec);
// "ip:port", IPv6 in brackets; empty when the endpoint cannot be read.
std::string EndpointText(const tcp::endpoint& ep);

// Deadline and close bookkeeping of one connection; used on the connection's strand only.
struct IoState {
  explicit IoState(const Executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  uint64_t gen = 0;
  bool timed_out = false;
  bool closed = false;
};

class TcpConn final : public Conn {
 public:
  explicit TcpConn(tcp::socket socket, std::string unread = {});
  ~TcpConn() override;

  void CloseWrite() override;
  void Close() override;
  std::function<void()> AbortHandle() const override;
  void SetDeadline(std::optional<Clock::time_point> t) override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  Executor executor() const override;

  // Takes the socket out together with the bytes read ahead; the connection is dead afterwards.
  tcp::socket Release(std::string* unread);
  // The socket itself, for copying loops that read and write it directly on the connection's strand.
  tcp::socket& Socket();
  using Conn::TakeBuffered;

  struct Impl;

 protected:
  asio::awaitable<Result<size_t>> DoReadSome(std::span<char> buf) override;
  asio::awaitable<Status> DoWrite(std::string_view data) override;
  asio::awaitable<Status> DoWaitReadable() override;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ambertide::net::detail
