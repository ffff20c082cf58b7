// The HTTP/1.1 server and its listeners; requests are read by RequestReader, which bounds what a client may
// send. One of the two files of this package that compile Asio (the other is stream.cpp).
#include "net/server.h"

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstdio>
#include <map>
#include <optional>

#include "base/strings.h"
#include "net/addr.h"
#include "net/detail/stream.h"
#include "net/request_reader.h"

namespace ambertide::net {

using detail::AsyncEvent;
using detail::ErrorCode;
using detail::tcp;

namespace {

constexpr size_t kReadBytes = 16 * 1024;
constexpr auto kLingerLimit = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 256 * 1024;
constexpr size_t kWatchBytes = 4096;

[[noreturn]] void ConnectionTaskEscaped(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "ambertide: exception escaped an HTTP connection: %s\n", x.what());
  } catch (...) {
    std::fprintf(stderr, "ambertide: exception escaped an HTTP connection\n");
  }
  std::abort();
}

std::optional<uint16_t> ParsePort(std::string_view s) {
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

bool IsTemporaryAcceptError(const ErrorCode& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::try_again;
}

bool HasToken(const std::string& value, std::string_view token) {
  for (const auto& part : Split(value, ',')) {
    if (EqualFoldAscii(TrimSpace(part), token)) return true;
  }
  return false;
}

}  // namespace

struct Listener::Impl {
  explicit Impl(Executor ex) : acceptor(asio::make_strand(ex)) {}
  // Runs on the acceptor's strand.
  void CloseNow() {
    closed = true;
    ErrorCode ec;
    acceptor.close(ec);
  }
  void Close() {
    closed = true;
    asio::post(acceptor.get_executor(), [self = this->self.lock()] {
      if (self) self->CloseNow();
    });
  }

  tcp::acceptor acceptor;
  std::string addr;
  std::atomic<bool> closed{false};
  std::weak_ptr<Impl> self;
};

namespace {

std::shared_ptr<Listener::Impl> NewListenerImpl(Executor ex) {
  auto impl = std::make_shared<Listener::Impl>(std::move(ex));
  impl->self = impl;
  return impl;
}

// Accepts one socket on the listener's strand; the socket belongs to socket_ex.
asio::awaitable<Result<tcp::socket>> AcceptOne(std::shared_ptr<Listener::Impl> ln, Executor socket_ex) {
  Duration backoff = Duration::zero();
  for (;;) {
    tcp::socket s(socket_ex);
    ErrorCode ec;
    co_await ln->acceptor.async_accept(s, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      ErrorCode ignored;
      s.set_option(tcp::no_delay(true), ignored);
      co_return std::move(s);
    }
    if (ln->closed) co_return Fail("accept tcp " + ln->addr + ": " + std::string(kErrClosed.text));
    if (!IsTemporaryAcceptError(ec))
      co_return Fail(detail::SocketError("accept tcp " + ln->addr + ": accept", ec));
    // Out of descriptors or buffers: wait a little, as the load that caused it may pass.
    backoff = backoff == Duration::zero() ? Duration(std::chrono::milliseconds(5))
                                          : std::min<Duration>(backoff * 2, std::chrono::seconds(1));
    asio::steady_timer timer(ln->acceptor.get_executor(),
                             std::chrono::duration_cast<Clock::duration>(backoff));
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<Result<std::unique_ptr<Conn>>> AcceptConn(std::shared_ptr<Listener::Impl> ln,
                                                          Executor socket_ex) {
  auto s = co_await AcceptOne(ln, std::move(socket_ex));
  if (!s) co_return Fail(s.error());
  co_return std::make_unique<detail::TcpConn>(std::move(*s));
}

}  // namespace

Result<Listener> Listener::Listen(Executor ex, std::string_view address) {
  std::string addr(address);
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error().Wrap("listen tcp"));
  auto port = ParsePort(hp->second);
  if (!port) return Fail("listen tcp: lookup tcp/" + hp->second + ": unknown port");
  tcp::endpoint ep;
  ErrorCode ec;
  if (hp->first.empty()) {
    ep = tcp::endpoint(tcp::v4(), *port);
  } else if (auto ip = asio::ip::make_address(hp->first, ec); !ec) {
    ep = tcp::endpoint(ip, *port);
  } else {
    tcp::resolver resolver(ex);
    auto results = resolver.resolve(hp->first, hp->second, ec);
    if (ec || results.empty()) {
      return Fail("listen tcp: lookup " + hp->first + ": " +
                  ToLowerAscii(ec ? ec.message() : "no such host"));
    }
    ep = results.begin()->endpoint();
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        ep = r.endpoint();
        break;
      }
    }
  }
  auto impl = NewListenerImpl(ex);
  auto fail = [&](std::string_view op) {
    return Fail(detail::SocketError("listen tcp " + addr + ": " + std::string(op), ec));
  };
  impl->acceptor.open(ep.protocol(), ec);
  if (ec) return fail("socket");
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  impl->acceptor.bind(ep, ec);
  if (ec) return fail("bind");
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  auto local = impl->acceptor.local_endpoint(ec);
  impl->addr = ec ? addr : detail::EndpointText(local);
  return Listener(std::move(impl));
}

Result<Listener> Listener::Adopt(Executor ex, intptr_t native_handle) {
  auto impl = NewListenerImpl(ex);
  ErrorCode ec;
  auto handle = static_cast<tcp::acceptor::native_handle_type>(native_handle);
  impl->acceptor.assign(tcp::v4(), handle, ec);
  if (ec) return Fail(detail::SocketError("listen: adopt", ec));
  auto local = impl->acceptor.local_endpoint(ec);
  if (ec) return Fail(detail::SocketError("listen: adopt", ec));
  if (local.protocol() == tcp::v6()) {
    handle = impl->acceptor.release(ec);
    if (!ec) impl->acceptor.assign(tcp::v6(), handle, ec);
    if (ec) return Fail(detail::SocketError("listen: adopt", ec));
  }
  impl->addr = detail::EndpointText(local);
  return Listener(std::move(impl));
}

std::string Listener::Addr() const { return impl_->addr; }

namespace {

// Accepts on the listener's own strand, where its other operations run too.
asio::awaitable<Result<std::unique_ptr<Conn>>> AcceptOnStrand(std::shared_ptr<Listener::Impl> impl) {
  Executor caller = co_await asio::this_coro::executor;
  auto accept = AcceptConn(impl, caller);
  co_return co_await asio::co_spawn(impl->acceptor.get_executor(), std::move(accept), asio::use_awaitable);
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<Conn>>> Listener::Accept() { return AcceptOnStrand(impl_); }

void Listener::Close() const { impl_->Close(); }

struct ServerConn;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(Executor e, std::shared_ptr<Handler> h, ServerOptions o)
      : ex(std::move(e)), handler(std::move(h)), opts(std::move(o)) {}

  bool Stopping() const {
    std::lock_guard lock(mu);
    return stopping;
  }
  void Untrack(uint64_t id);
  void StartConn(tcp::socket s, std::string unread);
  void StartAcceptLoop(std::shared_ptr<Listener::Impl> ln);
  void ServeFailed(Error err);
  // Marks the server stopping and returns what is open.
  void BeginStop(std::vector<std::shared_ptr<Listener::Impl>>* lns,
                 std::vector<std::shared_ptr<ServerConn>>* cs);
  std::vector<std::shared_ptr<ServerConn>> Tracked() const;

  Executor ex;
  std::atomic<std::shared_ptr<Handler>> handler;
  ServerOptions opts;

  mutable std::mutex mu;
  std::vector<std::shared_ptr<Listener::Impl>> listeners;
  bool serving = false;
  bool stopping = false;
  std::map<uint64_t, std::weak_ptr<ServerConn>> conns;
  uint64_t next_id = 1;
  std::vector<std::shared_ptr<AsyncEvent>> drain_waiters;
  std::shared_ptr<AsyncEvent> stopped = std::make_shared<AsyncEvent>(ex);
  std::optional<Error> serve_error;
};

// One client connection; its members are used on its strand only.
struct ServerConn : std::enable_shared_from_this<ServerConn> {
  ServerConn(std::shared_ptr<Server::Impl> s, tcp::socket so)
      : srv(std::move(s)), strand(so.get_executor()), sock(std::move(so)), timer(strand) {}

  void Arm(Duration d) {
    uint64_t gen = ++timer_gen;
    timed_out = false;
    timer.expires_after(std::chrono::duration_cast<Clock::duration>(d));
    timer.async_wait([w = weak_from_this(), gen](const ErrorCode& ec) {
      if (ec) return;
      auto c = w.lock();
      if (!c || c->timer_gen != gen) return;
      c->timed_out = true;
      ErrorCode ignored;
      c->sock.cancel(ignored);
    });
  }
  void Disarm() {
    ++timer_gen;
    timer.cancel();
  }
  void CloseNow() {
    if (hijacked) return;
    closed = true;
    Disarm();
    ErrorCode ec;
    sock.close(ec);
    if (req_ctx) req_ctx->Cancel();
  }

  std::shared_ptr<Server::Impl> srv;
  const Executor strand;
  uint64_t id = 0;
  tcp::socket sock;
  asio::steady_timer timer;
  uint64_t timer_gen = 0;
  bool timed_out = false;
  bool closed = false;
  bool idle = true;
  bool hijacked = false;
  // Bytes read and not yet used: the rest of a request, a pipelined one, a tunnel's first bytes.
  std::string pending;
  std::string local;
  std::string remote;
  // While a handler runs, one read watches for the client going away (and keeps what it reads).
  std::shared_ptr<AsyncEvent> watch_done;
  bool watching = false;
  bool client_gone = false;
  std::unique_ptr<char[]> watch_buf;
  std::optional<Ctx> req_ctx;
};

namespace {

// Reads while the handler runs, to learn of the client going away; what it reads is kept for whoever
// reads next (pipelined requests, a tunnel's first bytes). Its buffer exists only while it watches, so a
// tunnel that took the connection over does not carry it.
void StartWatch(const std::shared_ptr<ServerConn>& c) {
  c->watch_done = std::make_shared<AsyncEvent>(c->strand);
  c->watching = true;
  c->watch_buf = std::make_unique_for_overwrite<char[]>(kWatchBytes);
  c->sock.async_read_some(asio::buffer(c->watch_buf.get(), kWatchBytes),
                          [c, done = c->watch_done](const ErrorCode& ec, size_t n) {
                            c->watching = false;
                            if (n > 0) {
                              c->pending.append(c->watch_buf.get(), n);
                            } else if (ec && ec != asio::error::operation_aborted) {
                              c->client_gone = true;
                              if (c->req_ctx) c->req_ctx->Cancel();
                            }
                            done->Set();
                          });
}

asio::awaitable<void> StopWatch(std::shared_ptr<ServerConn> c) {
  auto done = c->watch_done;
  if (!done) co_return;
  if (c->watching) {
    ErrorCode ignored;
    c->sock.cancel(ignored);
  }
  co_await done->Wait();
  c->watch_done.reset();
  c->watch_buf.reset();
}

class ServerResponse final : public ResponseWriter {
 public:
  explicit ServerResponse(std::shared_ptr<ServerConn> c) : c_(std::move(c)) {}

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
  }

  asio::awaitable<Result<std::unique_ptr<Conn>>> Hijack() override {
    if (hijacked_) co_return Fail("http: connection has been hijacked");
    auto c = c_;
    if (c->closed) co_return Fail(kErrClosed);
    co_await StopWatch(c);
    if (c->closed) co_return Fail(kErrClosed);
    hijacked_ = true;
    c->Disarm();
    c->hijacked = true;
    std::string early = std::move(c->pending);
    c->pending = std::string();
    auto conn = std::make_unique<detail::TcpConn>(std::move(c->sock), std::move(early));
    c->srv->Untrack(c->id);
    co_return conn;
  }

  bool hijacked() const { return hijacked_; }
  int status() const { return status_ == 0 ? 200 : status_; }
  Headers& headers() { return headers_; }
  const std::string& body() const { return body_; }

 private:
  std::shared_ptr<ServerConn> c_;
  Headers headers_;
  int status_ = 0;
  std::string body_;
  bool hijacked_ = false;
};

// Reads and drops what the client still sends after our last answer, so that closing does not reset the
// connection before the client has read that answer.
asio::awaitable<void> LingeringClose(std::shared_ptr<ServerConn> c) {
  ErrorCode ec;
  c->sock.shutdown(tcp::socket::shutdown_send, ec);
  c->Arm(kLingerLimit);
  std::array<char, 4096> scratch;
  size_t total = 0;
  while (!c->closed && total < kLingerBytes) {
    ec = {};
    size_t n = co_await c->sock.async_read_some(asio::buffer(scratch),
                                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    total += n;
  }
  c->Disarm();
}

// Reads one request into reader. Fails with the refusal to answer (status 0: close without an answer).
asio::awaitable<std::optional<RequestRefusal>> ReadRequest(std::shared_ptr<ServerConn> c,
                                                           RequestReader& reader) {
  std::array<char, kReadBytes> chunk;
  for (;;) {
    RequestReader::State st = reader.Parse(c->pending);
    if (st == RequestReader::State::kDone) co_return std::nullopt;
    if (st == RequestReader::State::kFailed) co_return reader.refusal();
    ErrorCode ec;
    size_t n =
        co_await c->sock.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) c->pending.append(chunk.data(), n);
    if (ec) {
      if (c->closed || c->timed_out) co_return RequestRefusal{};
      if (n > 0) continue;  // parse what arrived before the end
      reader.Eof();
      co_return RequestRefusal{};
    }
    c->idle = false;
  }
}

asio::awaitable<void> ServeConnection(std::shared_ptr<ServerConn> c) {
  auto srv = c->srv;
  for (;;) {
    c->idle = true;
    if (srv->Stopping() || c->closed) break;

    RequestReader reader(RequestLimits{.body_bytes = srv->opts.max_body_bytes});
    c->Arm(srv->opts.read_header_timeout);
    auto refused = co_await ReadRequest(c, reader);
    c->idle = false;
    c->Disarm();
    if (refused) {
      if (refused->status != 0 && !c->closed) {
        std::string answer = RefusalAnswer(*refused);
        ErrorCode wec;
        co_await asio::async_write(c->sock, asio::buffer(answer),
                                   asio::redirect_error(asio::use_awaitable, wec));
        if (!wec) co_await LingeringClose(c);
      }
      break;
    }

    ParsedRequest msg = reader.Take();
    Request req;
    req.method = std::move(msg.method);
    req.target = std::move(msg.target);
    req.proto = std::move(msg.proto);
    req.headers = std::move(msg.headers);
    req.host = req.headers.Get("Host");
    req.body = std::move(msg.body);
    req.remote_addr = c->remote;
    req.local_addr = c->local;
    req.ctx = Ctx::WithCancel(srv->opts.base);
    c->req_ctx = req.ctx;
    bool keep_alive = msg.keep_alive;

    ServerResponse w(c);
    StartWatch(c);
    std::shared_ptr<Handler> handler = srv->handler.load();
    bool threw = false;
    try {
      if (handler) co_await handler->ServeHTTP(w, req);
    } catch (...) {
      threw = true;
    }
    c->req_ctx.reset();
    req.ctx.Cancel();
    if (w.hijacked()) co_return;  // the connection belongs to the handler now
    co_await StopWatch(c);
    if (threw || c->closed) break;

    int status = w.status();
    Headers& headers = w.headers();
    bool close =
        !keep_alive || c->client_gone || srv->Stopping() || HasToken(headers.Get("Connection"), "close");
    if (close && !HasToken(headers.Get("Connection"), "close")) headers.Set("Connection", "close");
    bool body_allowed = !(status / 100 == 1 || status == 204 || status == 304);
    if (body_allowed && !headers.Has("Content-Length")) {
      headers.Set("Content-Length", std::to_string(w.body().size()));
    }
    std::string head = FormatResponseHead(status, headers);
    std::array<asio::const_buffer, 2> out = {asio::buffer(head), asio::const_buffer()};
    if (body_allowed && req.method != "HEAD") out[1] = asio::buffer(w.body());
    ErrorCode ec;
    co_await asio::async_write(c->sock, out, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    if (close) {
      co_await LingeringClose(c);
      break;
    }
  }
  c->CloseNow();
  srv->Untrack(c->id);
}

}  // namespace

void Server::Impl::Untrack(uint64_t id) {
  std::vector<std::shared_ptr<AsyncEvent>> wake;
  {
    std::lock_guard lock(mu);
    conns.erase(id);
    if (stopping && conns.empty()) wake.swap(drain_waiters);
  }
  for (auto& e : wake) e->Set();
}

void Server::Impl::StartConn(tcp::socket s, std::string unread) {
  auto c = std::make_shared<ServerConn>(shared_from_this(), std::move(s));
  ErrorCode ec;
  auto local = c->sock.local_endpoint(ec);
  if (!ec) c->local = detail::EndpointText(local);
  auto remote = c->sock.remote_endpoint(ec);
  if (ec) return;  // the client is already gone; the socket closes with c
  c->remote = detail::EndpointText(remote);
  c->pending = std::move(unread);
  {
    std::lock_guard lock(mu);
    if (stopping) return;
    c->id = next_id++;
    conns.emplace(c->id, c);
  }
  asio::co_spawn(c->strand, ServeConnection(c), [](std::exception_ptr e) {
    if (e) ConnectionTaskEscaped(e);
  });
}

void Server::Impl::ServeFailed(Error err) {
  {
    std::lock_guard lock(mu);
    if (stopping || serve_error) return;
    serve_error = std::move(err);
  }
  stopped->Set();
}

namespace {

asio::awaitable<void> AcceptLoop(std::shared_ptr<Server::Impl> srv, std::shared_ptr<Listener::Impl> ln) {
  for (;;) {
    // Every connection gets its own strand, where its coroutine runs.
    auto s = co_await AcceptOne(ln, asio::make_strand(srv->ex));
    if (!s) {
      if (!ln->closed && !srv->Stopping()) srv->ServeFailed(s.error());
      co_return;
    }
    srv->StartConn(std::move(*s), {});
  }
}

}  // namespace

void Server::Impl::StartAcceptLoop(std::shared_ptr<Listener::Impl> ln) {
  auto ex = ln->acceptor.get_executor();
  asio::co_spawn(ex, AcceptLoop(shared_from_this(), std::move(ln)), [](std::exception_ptr e) {
    if (e) ConnectionTaskEscaped(e);
  });
}

void Server::Impl::BeginStop(std::vector<std::shared_ptr<Listener::Impl>>* lns,
                             std::vector<std::shared_ptr<ServerConn>>* cs) {
  {
    std::lock_guard lock(mu);
    stopping = true;
    *lns = listeners;
  }
  *cs = Tracked();
  stopped->Set();
  for (auto& ln : *lns) ln->Close();
}

std::vector<std::shared_ptr<ServerConn>> Server::Impl::Tracked() const {
  std::vector<std::shared_ptr<ServerConn>> out;
  std::lock_guard lock(mu);
  for (const auto& [id, w] : conns) {
    if (auto c = w.lock()) out.push_back(std::move(c));
  }
  return out;
}

Server::Server(Executor ex, std::shared_ptr<Handler> handler, ServerOptions opts)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(handler), std::move(opts))) {}

Server::~Server() { Close(); }

Result<std::string> Server::Listen(std::string_view address) {
  auto ln = Listener::Listen(impl_->ex, address);
  if (!ln) return Fail(ln.error());
  std::string addr = ln->Addr();
  AddListener(std::move(*ln));
  return addr;
}

void Server::AddListener(Listener ln) {
  bool start = false;
  bool refuse = false;
  {
    std::lock_guard lock(impl_->mu);
    refuse = impl_->stopping;
    if (!refuse) {
      impl_->listeners.push_back(ln.impl_);
      start = impl_->serving;
    }
  }
  if (refuse) ln.Close();
  if (start) impl_->StartAcceptLoop(ln.impl_);
}

std::vector<std::string> Server::Addrs() const {
  std::vector<std::string> out;
  std::lock_guard lock(impl_->mu);
  for (const auto& ln : impl_->listeners) out.push_back(ln->addr);
  return out;
}

namespace {

asio::awaitable<Status> ServeListeners(std::shared_ptr<Server::Impl> impl) {
  std::vector<std::shared_ptr<Listener::Impl>> lns;
  bool refused = false;
  {
    std::lock_guard lock(impl->mu);
    refused = impl->stopping || impl->serving;
    if (!refused) {
      impl->serving = true;
      lns = impl->listeners;
    }
  }
  if (refused) co_return Fail(kErrServerClosed);
  for (auto& ln : lns) impl->StartAcceptLoop(ln);
  co_await impl->stopped->Wait();
  std::optional<Error> err;
  {
    std::lock_guard lock(impl->mu);
    err = impl->serve_error;
  }
  if (err) co_return Fail(*err);
  co_return Fail(kErrServerClosed);
}

}  // namespace

// The coroutines take the shared state by value, so they never depend on the Server object itself.
asio::awaitable<Status> Server::Serve() { return ServeListeners(impl_); }

void Server::ServeConn(std::unique_ptr<Conn> conn) {
  auto* plain = dynamic_cast<detail::TcpConn*>(conn.get());
  if (plain == nullptr) {
    conn->Close();
    return;
  }
  std::string unread;
  tcp::socket s = plain->Release(&unread);
  conn.reset();
  impl_->StartConn(std::move(s), std::move(unread));
}

namespace {

asio::awaitable<Status> ShutdownServer(std::shared_ptr<Server::Impl> impl, Duration limit) {
  std::vector<std::shared_ptr<Listener::Impl>> lns;
  std::vector<std::shared_ptr<ServerConn>> cs;
  impl->BeginStop(&lns, &cs);
  auto ex = co_await asio::this_coro::executor;
  auto drained = std::make_shared<AsyncEvent>(ex);
  {
    std::lock_guard lock(impl->mu);
    if (impl->conns.empty()) {
      drained->Set();
    } else {
      impl->drain_waiters.push_back(drained);
    }
  }
  for (auto& c : cs) {
    asio::post(c->strand, [c] {
      if (c->idle) c->CloseNow();
    });
  }
  cs.clear();
  auto timer = std::make_shared<asio::steady_timer>(ex, std::chrono::duration_cast<Clock::duration>(limit));
  timer->async_wait([drained](const ErrorCode&) { drained->Set(); });
  co_await drained->Wait();
  timer->cancel();
  cs = impl->Tracked();
  if (cs.empty()) co_return Ok();
  for (auto& c : cs) {
    asio::post(c->strand, [c] { c->CloseNow(); });
  }
  co_return Fail(kErrDeadlineExceeded);
}

}  // namespace

asio::awaitable<Status> Server::Shutdown(Duration limit) { return ShutdownServer(impl_, limit); }

void Server::Close() {
  std::vector<std::shared_ptr<Listener::Impl>> lns;
  std::vector<std::shared_ptr<ServerConn>> cs;
  impl_->BeginStop(&lns, &cs);
  for (auto& c : cs) {
    asio::post(c->strand, [c] { c->CloseNow(); });
  }
}

void Server::SetHandler(std::shared_ptr<Handler> handler) { impl_->handler.store(std::move(handler)); }

size_t Server::ConnectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

}  // namespace ambertide::net
