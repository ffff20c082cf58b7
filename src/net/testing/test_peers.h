// Socket-level peers for tests (header-only, Asio): a blocking client whose every wait is bounded, a TLS
// server with a certificate made on the fly, and a count of the process's open descriptors.
#pragma once

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/addr.h"
#include "net/testing/self_signed.h"
#include "platform/testing/test_env.h"

namespace ambertide::net::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

inline tcp::endpoint Endpoint(std::string_view addr) {
  auto hp = SplitHostPort(addr);
  return tcp::endpoint(asio::ip::make_address(hp->first), static_cast<uint16_t>(std::stoi(hp->second)));
}

// A blocking TCP client for test threads; reads wait at most the given time.
class TestClient {
 public:
  explicit TestClient(std::string_view addr) {
    boost::system::error_code ec;
    sock_.connect(Endpoint(addr), ec);
    connected_ = !ec;
    if (connected_) sock_.set_option(tcp::no_delay(true), ec);
  }
  bool connected() const { return connected_; }

  bool Write(std::string_view data) {
    boost::system::error_code ec;
    asio::write(sock_, asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }
  void ShutdownWrite() {
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
  }
  void Close() {
    boost::system::error_code ec;
    sock_.close(ec);
  }

  // Everything up to and including needle; what was read when the wait ends without it.
  std::string ReadUntil(std::string_view needle, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t pos = data_.find(needle);
      if (pos != std::string::npos) {
        std::string out = data_.substr(0, pos + needle.size());
        data_.erase(0, pos + needle.size());
        return out;
      }
      if (!ReadMore(deadline)) return std::exchange(data_, {});
    }
  }

  // Reads exactly n bytes, or what arrived before the wait ended.
  std::string ReadN(size_t n, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (data_.size() < n && ReadMore(deadline)) {
    }
    std::string out = data_.substr(0, std::min(n, data_.size()));
    data_.erase(0, out.size());
    return out;
  }

  // Everything until the peer closes; eof tells whether it did within the time.
  std::string ReadToEnd(bool* eof, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    eof_ = false;
    while (ReadMore(deadline)) {
    }
    *eof = eof_;
    return std::exchange(data_, {});
  }

 private:
  bool ReadMore(std::chrono::steady_clock::time_point deadline) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline || eof_) return false;
    char buf[16384];
    bool done = false;
    boost::system::error_code result;
    size_t got = 0;
    sock_.async_read_some(asio::buffer(buf), [&](const boost::system::error_code& ec, size_t n) {
      result = ec;
      got = n;
      done = true;
    });
    io_.restart();
    io_.run_for(deadline - now);
    if (!done) {
      boost::system::error_code ec;
      sock_.cancel(ec);
      io_.restart();
      io_.run();
      if (got > 0) data_.append(buf, got);
      return false;
    }
    if (got > 0) data_.append(buf, got);
    if (result) {
      eof_ = true;  // end of stream or reset: nothing more will come
      return false;
    }
    return true;
  }

  asio::io_context io_;
  tcp::socket sock_{io_};
  bool connected_ = false;
  bool eof_ = false;
  std::string data_;
};

using TlsStream = ssl::stream<tcp::socket>;

// A TLS server on 127.0.0.1 with a fresh self-signed certificate for names; each connection runs session
// after the handshake.
class TlsTestServer {
 public:
  using Session = std::function<asio::awaitable<void>(std::shared_ptr<TlsStream>)>;

  TlsTestServer(asio::any_io_executor ex, const std::vector<std::string>& names, Session session)
      : cert_(MakeSelfSigned(names)),
        ctx_(std::make_shared<ssl::context>(ssl::context::tls_server)),
        acceptor_(std::make_shared<tcp::acceptor>(asio::make_strand(ex))),
        session_(std::move(session)) {
    ctx_->use_certificate_chain(asio::buffer(cert_.cert_pem));
    ctx_->use_private_key(asio::buffer(cert_.key_pem), ssl::context::pem);
    acceptor_->open(tcp::v4());
    acceptor_->bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_->listen();
    addr_ = "127.0.0.1:" + std::to_string(acceptor_->local_endpoint().port());
    asio::co_spawn(acceptor_->get_executor(), Accept(ex, acceptor_, ctx_, session_, handshakes_, resumed_),
                   [](std::exception_ptr) {});
  }
  ~TlsTestServer() {
    asio::post(acceptor_->get_executor(), [a = acceptor_] {
      boost::system::error_code ec;
      a->close(ec);
    });
  }

  const std::string& addr() const { return addr_; }
  const std::string& cert_pem() const { return cert_.cert_pem; }
  int handshakes() const { return handshakes_->load(); }
  int resumed() const { return resumed_->load(); }

 private:
  static asio::awaitable<void> Accept(asio::any_io_executor ex, std::shared_ptr<tcp::acceptor> acceptor,
                                      std::shared_ptr<ssl::context> ctx, Session session,
                                      std::shared_ptr<std::atomic<int>> handshakes,
                                      std::shared_ptr<std::atomic<int>> resumed) {
    for (;;) {
      tcp::socket s(asio::make_strand(ex));
      boost::system::error_code ec;
      co_await acceptor->async_accept(s, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto stream = std::make_shared<TlsStream>(std::move(s), *ctx);
      asio::co_spawn(stream->get_executor(), Serve(stream, session, handshakes, resumed),
                     [](std::exception_ptr) {});
    }
  }

  static asio::awaitable<void> Serve(std::shared_ptr<TlsStream> stream, Session session,
                                     std::shared_ptr<std::atomic<int>> handshakes,
                                     std::shared_ptr<std::atomic<int>> resumed) {
    boost::system::error_code ec;
    co_await stream->async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ++*handshakes;
    if (SSL_session_reused(stream->native_handle())) ++*resumed;
    co_await session(stream);
  }

  TestCert cert_;
  std::shared_ptr<ssl::context> ctx_;
  std::shared_ptr<tcp::acceptor> acceptor_;
  Session session_;
  std::shared_ptr<std::atomic<int>> handshakes_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> resumed_ = std::make_shared<std::atomic<int>>(0);
  std::string addr_;
};

// Echoes every byte back until the client closes.
inline asio::awaitable<void> TlsEcho(std::shared_ptr<TlsStream> stream) {
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    size_t n =
        co_await stream->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await asio::async_write(*stream, asio::buffer(buf, n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

// Open descriptors (handles on Windows) of this process; -1 where the system cannot tell.
inline int OpenDescriptors() { return platform::testing::OpenHandles(); }

}  // namespace ambertide::net::testing
