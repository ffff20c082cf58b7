// The HTTP faces (control API, TLS origin, later the platform API): Beast reads each request, the router
// answers it, and the injected faults of the face (slow, garbage, canned refusal) apply before it.
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "devcloud/io.h"
#include "devcloud/proxy_rules.h"

namespace ambertide::devcloud::io {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::use_awaitable;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(use_awaitable);
// Diagnostics bundles are up to 20 MiB.
constexpr size_t kMaxBody = 24 * 1024 * 1024;

// Hands the request to the router and resumes the coroutine with the answer on its own executor,
// whichever thread the handler answers from.
template <class Token>
auto AsyncDispatch(const Router& router, const HttpRequest& req, Token&& token) {
  auto init = [&router, &req](auto handler) {
    using H = decltype(handler);
    auto ex = asio::get_associated_executor(handler);
    auto shared = std::make_shared<H>(std::move(handler));
    auto work = asio::make_work_guard(ex);
    router.Dispatch(req, [shared, work](HttpAnswer a) mutable {
      auto ex = work.get_executor();
      asio::post(ex, [shared, a = std::move(a)]() mutable {
        H resume = std::move(*shared);
        resume(std::move(a));
      });
      work.reset();
    });
  };
  return asio::async_initiate<Token, void(HttpAnswer)>(init, token);
}

HttpRequest ToRequest(const http::request<http::string_body>& msg) {
  HttpRequest req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.body = msg.body();
  return req;
}

class HttpFace : public Face {
 public:
  HttpFace(asio::io_context& io, std::string name, State& state, const Logger& log, const Router& router,
           TlsMode mode, std::shared_ptr<ssl::context> tls)
      : Face(io, std::move(name), log), state_(state), router_(router), mode_(mode), tls_(std::move(tls)) {}

 protected:
  asio::awaitable<void> Serve(tcp::socket socket) override {
    auto ex = socket.get_executor();
    auto entry = Track(ex);
    entry->Add(&socket);
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    std::string remote;
    if (auto ep = socket.remote_endpoint(ec); !ec) {
      remote = ep.address().to_string() + ":" + std::to_string(ep.port());
    }
    beast::flat_buffer buffer;
    if (mode_ == TlsMode::kNone) {
      co_await Session(socket, socket, buffer, remote, "");
      co_return;
    }
    {
      asio::steady_timer t(ex, 30s);
      t.async_wait([&socket](boost::system::error_code e) {
        if (!e) socket.close(e);
      });
      auto [rec, n] = co_await socket.async_read_some(buffer.prepare(4096), kTuple);
      buffer.commit(n);
      if (rec) co_return;
    }
    const auto* first = static_cast<const unsigned char*>(buffer.data().data());
    if (first[0] != 0x16) {  // not a TLS handshake record: plain HTTP
      co_await Session(socket, socket, buffer, remote, "");
      co_return;
    }
    ssl::stream<tcp::socket&> stream(socket, *tls_);
    {
      asio::steady_timer t(ex, 10s);
      t.async_wait([&socket](boost::system::error_code e) {
        if (!e) socket.close(e);
      });
      auto [hec, used] = co_await stream.async_handshake(ssl::stream_base::server, buffer.data(), kTuple);
      if (hec) co_return;
      buffer.consume(used);
    }
    const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    co_await Session(stream, socket, buffer, remote, sni != nullptr ? sni : "");
  }

 private:
  template <class Stream>
  asio::awaitable<void> Session(Stream& stream, tcp::socket& socket, beast::flat_buffer& buffer,
                                const std::string& remote, const std::string& server_name) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxBody);
      {
        asio::steady_timer t(ex, 60s);
        t.async_wait([&socket](boost::system::error_code e) {
          if (!e) socket.close(e);
        });
        auto [rec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
        if (rec) co_return;
      }
      auto msg = parser.release();
      HttpRequest req = ToRequest(msg);
      req.remote = remote;
      req.server_name = server_name;

      Fault fault = state_.FaultOf(name());
      if (fault.slow_ms > 0) {
        asio::steady_timer t(ex, std::chrono::milliseconds(fault.slow_ms));
        co_await t.async_wait(kTuple);
      }
      if (fault.garbage) {
        co_await asio::async_write(stream, asio::buffer(kGarbageAnswer), kTuple);
        co_return;
      }
      HttpAnswer answer;
      if (fault.refuse) {
        answer.status = fault.refuse->status;
        answer.content_type = fault.refuse->content_type;
        answer.body = fault.refuse->body;
        if (!fault.refuse->retry_after.empty()) {
          answer.headers.emplace_back("Retry-After", fault.refuse->retry_after);
        }
      } else {
        answer = co_await AsyncDispatch(router_, req, use_awaitable);
      }

      http::response<http::string_body> res{static_cast<http::status>(answer.status), msg.version()};
      res.set(http::field::server, "ambertide-devcloud");
      if (!answer.content_type.empty()) res.set(http::field::content_type, answer.content_type);
      for (const auto& [k, v] : answer.headers) res.insert(k, v);
      res.body() = std::move(answer.body);
      res.keep_alive(msg.keep_alive());
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
      if (wec || !res.keep_alive()) break;
    }
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
      asio::steady_timer t(ex, 2s);
      t.async_wait([&socket](boost::system::error_code e) {
        if (!e) socket.close(e);
      });
      co_await stream.async_shutdown(kTuple);
    } else {
      boost::system::error_code ec;
      socket.shutdown(asio::socket_base::shutdown_send, ec);
    }
  }

  State& state_;
  const Router& router_;
  TlsMode mode_;
  std::shared_ptr<ssl::context> tls_;
};

}  // namespace

std::unique_ptr<Face> NewHttpFace(asio::io_context& io, std::string name, State& state, const Logger& log,
                                  const Router& router, TlsMode mode, std::shared_ptr<ssl::context> tls) {
  return std::make_unique<HttpFace>(io, std::move(name), state, log, router, mode, std::move(tls));
}

}  // namespace ambertide::devcloud::io
