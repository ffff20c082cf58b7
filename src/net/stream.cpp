// TCP and TLS connections, dialing, the splice of tunnels, the I/O thread pool and task spawning. One of the
// two files of this package that compile Asio (the other is the HTTP server).
#include "net/detail/stream.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <boost/asio/append.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "net/addr.h"
#include "net/io.h"

namespace ambertide::net {

namespace detail {

namespace ssl = asio::ssl;

Error SocketError(std::string_view op, const ErrorCode& ec) {
  return Error(std::string(op) + ": " + ToLowerAscii(ec.message()));
}

std::string EndpointText(const tcp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

namespace {

// What a failed read or write means for the caller.
Error IoError(std::string_view op, const ErrorCode& ec, const IoState& st) {
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return kErrEOF;
  if (st.closed) return kErrClosed;
  if (st.timed_out && ec == asio::error::operation_aborted) return kErrTimeout;
  return SocketError(op, ec);
}

// Impl has `IoState st` and `Lowest()` returning the TCP socket.
template <class Impl>
void ArmDeadline(const std::shared_ptr<Impl>& impl, std::optional<Clock::time_point> t) {
  IoState& st = impl->st;
  ++st.gen;
  st.timed_out = false;
  st.timer.cancel();
  if (!t) return;
  ErrorCode ignored;
  if (*t <= Clock::now()) {
    st.timed_out = true;
    impl->Lowest().cancel(ignored);
    return;
  }
  st.timer.expires_at(*t);
  st.timer.async_wait([w = std::weak_ptr<Impl>(impl), gen = st.gen](const ErrorCode& ec) {
    if (ec) return;
    auto i = w.lock();
    if (!i || i->st.gen != gen) return;
    i->st.timed_out = true;
    ErrorCode e;
    i->Lowest().cancel(e);
  });
}

template <class Impl>
std::function<void()> MakeAbortHandle(const std::shared_ptr<Impl>& impl, Executor ex) {
  return [ex = std::move(ex), w = std::weak_ptr<Impl>(impl)] {
    asio::post(ex, [w] {
      if (auto i = w.lock()) i->Close();
    });
  };
}

// Read when asked, not when the connection is made: nothing on a tunnel's path needs them.
std::string LocalText(const tcp::socket::lowest_layer_type& s) {
  ErrorCode ec;
  auto ep = s.local_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}
std::string RemoteText(const tcp::socket::lowest_layer_type& s) {
  ErrorCode ec;
  auto ep = s.remote_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}

}  // namespace

struct TcpConn::Impl {
  explicit Impl(tcp::socket s) : sock(std::move(s)), st(sock.get_executor()) {}
  tcp::socket::lowest_layer_type& Lowest() { return sock; }
  void Close() {
    st.closed = true;
    st.timer.cancel();
    ErrorCode ec;
    sock.close(ec);
  }
  tcp::socket sock;
  IoState st;
};

TcpConn::TcpConn(tcp::socket socket, std::string unread) : impl_(std::make_shared<Impl>(std::move(socket))) {
  Unread(unread);
}

TcpConn::~TcpConn() {
  if (impl_) impl_->Close();
}

void TcpConn::CloseWrite() {
  ErrorCode ec;
  impl_->sock.shutdown(tcp::socket::shutdown_send, ec);
}

void TcpConn::Close() { impl_->Close(); }

std::function<void()> TcpConn::AbortHandle() const {
  return MakeAbortHandle(impl_, impl_->sock.get_executor());
}

void TcpConn::SetDeadline(std::optional<Clock::time_point> t) { ArmDeadline(impl_, t); }

std::string TcpConn::LocalAddr() const { return LocalText(impl_->sock); }
std::string TcpConn::RemoteAddr() const { return RemoteText(impl_->sock); }
Executor TcpConn::executor() const { return impl_->st.timer.get_executor(); }

tcp::socket TcpConn::Release(std::string* unread) {
  *unread = TakeBuffered();
  ++impl_->st.gen;
  impl_->st.timer.cancel();
  impl_->st.closed = true;
  return std::move(impl_->sock);
}

tcp::socket& TcpConn::Socket() { return impl_->sock; }

asio::awaitable<Status> TcpConn::DoWaitReadable() {
  auto impl = impl_;
  if (impl->st.closed) co_return Fail(kErrClosed);
  if (impl->st.timed_out) co_return Fail(kErrTimeout);
  ErrorCode ec;
  co_await impl->sock.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail(IoError("read", ec, impl->st));
  co_return Ok();
}

asio::awaitable<Result<size_t>> TcpConn::DoReadSome(std::span<char> buf) {
  auto impl = impl_;
  if (impl->st.closed) co_return Fail(kErrClosed);
  if (impl->st.timed_out) co_return Fail(kErrTimeout);
  ErrorCode ec;
  size_t n = co_await impl->sock.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec && n == 0) co_return Fail(IoError("read", ec, impl->st));
  co_return n;
}

asio::awaitable<Status> TcpConn::DoWrite(std::string_view data) {
  auto impl = impl_;
  if (impl->st.closed) co_return Fail(kErrClosed);
  if (impl->st.timed_out) co_return Fail(kErrTimeout);
  ErrorCode ec;
  co_await asio::async_write(impl->sock, asio::buffer(data.data(), data.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail(IoError("write", ec, impl->st));
  co_return Ok();
}

namespace {

// A TCP socket that first yields bytes read ahead on it; the transport under TLS.
class PrefixedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  PrefixedSocket(tcp::socket s, std::string prefix) : sock_(std::move(s)), prefix_(std::move(prefix)) {}
  PrefixedSocket(PrefixedSocket&&) = default;

  executor_type get_executor() noexcept { return sock_.get_executor(); }
  lowest_layer_type& lowest_layer() { return sock_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return sock_.lowest_layer(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, size_t)>(
        [this](auto handler, const MutableBuffers& bufs) {
          if (pos_ < prefix_.size()) {
            size_t n = asio::buffer_copy(bufs, asio::buffer(prefix_.data() + pos_, prefix_.size() - pos_));
            pos_ += n;
            asio::post(sock_.get_executor(), asio::append(std::move(handler), ErrorCode(), n));
            return;
          }
          sock_.async_read_some(bufs, std::move(handler));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return sock_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  tcp::socket sock_;
  std::string prefix_;
  size_t pos_ = 0;
};

class TlsConn final : public Conn {
 public:
  struct Impl {
    Impl(tcp::socket s, std::string prefix, SSL* ssl)
        : stream(PrefixedSocket(std::move(s), std::move(prefix)), ssl), st(stream.get_executor()) {}
    tcp::socket::lowest_layer_type& Lowest() { return stream.lowest_layer(); }
    void Close() {
      st.closed = true;
      st.timer.cancel();
      ErrorCode ec;
      stream.lowest_layer().close(ec);
    }
    ssl::stream<PrefixedSocket> stream;
    IoState st;
  };

  TlsConn(tcp::socket s, std::string prefix, SSL* ssl)
      : impl_(std::make_shared<Impl>(std::move(s), std::move(prefix), ssl)) {}
  ~TlsConn() override { impl_->Close(); }

  asio::awaitable<Status> Handshake() {
    auto impl = impl_;
    ErrorCode ec;
    co_await impl->stream.async_handshake(ssl::stream_base::client,
                                          asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return Ok();
    std::string text = ToLowerAscii(ec.message());
    long verify = SSL_get_verify_result(impl->stream.native_handle());
    if (verify != X509_V_OK) text += ": " + std::string(X509_verify_cert_error_string(verify));
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) text = "EOF";
    co_return Fail("tls handshake: " + text);
  }

  bool SessionReused() const { return SSL_session_reused(impl_->stream.native_handle()) == 1; }

  void CloseWrite() override {
    // The TCP half-close; TLS's own close_notify would need a read of the peer's answer on the same stream.
    ErrorCode ec;
    impl_->stream.lowest_layer().shutdown(tcp::socket::shutdown_send, ec);
  }
  void Close() override { impl_->Close(); }
  std::function<void()> AbortHandle() const override {
    return MakeAbortHandle(impl_, impl_->stream.lowest_layer().get_executor());
  }
  void SetDeadline(std::optional<Clock::time_point> t) override { ArmDeadline(impl_, t); }
  std::string LocalAddr() const override { return LocalText(impl_->stream.lowest_layer()); }
  std::string RemoteAddr() const override { return RemoteText(impl_->stream.lowest_layer()); }
  Executor executor() const override { return impl_->st.timer.get_executor(); }

 protected:
  asio::awaitable<Result<size_t>> DoReadSome(std::span<char> buf) override {
    auto impl = impl_;
    if (impl->st.closed) co_return Fail(kErrClosed);
    if (impl->st.timed_out) co_return Fail(kErrTimeout);
    ErrorCode ec;
    size_t n = co_await impl->stream.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec && n == 0) co_return Fail(IoError("read", ec, impl->st));
    co_return n;
  }

  asio::awaitable<Status> DoWrite(std::string_view data) override {
    auto impl = impl_;
    if (impl->st.closed) co_return Fail(kErrClosed);
    if (impl->st.timed_out) co_return Fail(kErrTimeout);
    ErrorCode ec;
    co_await asio::async_write(impl->stream, asio::buffer(data.data(), data.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Fail(IoError("write", ec, impl->st));
    co_return Ok();
  }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace

}  // namespace detail

using detail::ErrorCode;
using detail::tcp;

struct IoPool::Impl {
  explicit Impl(int n) : io(n), guard(io.get_executor()) {}
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
};

IoPool::IoPool(int threads) : impl_(std::make_unique<Impl>(threads)) {
  for (int i = 0; i < threads; ++i) {
    impl_->threads.emplace_back([io = &impl_->io] { io->run(); });
  }
}

IoPool::~IoPool() {
  Stop();
  Join();
}

Executor IoPool::executor() const { return impl_->io.get_executor(); }

void IoPool::Stop() {
  impl_->guard.reset();
  impl_->io.stop();
}

void IoPool::Join() {
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
}

namespace {

[[noreturn]] void TaskEscaped(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "ambertide: exception escaped a task: %s\n", x.what());
  } catch (...) {
    std::fprintf(stderr, "ambertide: exception escaped a task\n");
  }
  std::abort();
}

}  // namespace

void Spawn(Executor ex, asio::awaitable<void> task) {
  asio::co_spawn(asio::make_strand(ex), std::move(task), [](std::exception_ptr e) {
    if (e) TaskEscaped(e);
  });
}

void SpawnOn(Executor ex, asio::awaitable<void> task) {
  asio::co_spawn(std::move(ex), std::move(task), [](std::exception_ptr e) {
    if (e) TaskEscaped(e);
  });
}

std::future<Status> SpawnFuture(Executor ex, asio::awaitable<Status> task) {
  auto promise = std::make_shared<std::promise<Status>>();
  auto future = promise->get_future();
  asio::co_spawn(asio::make_strand(ex), std::move(task), [promise](std::exception_ptr e, Status s) {
    if (e) TaskEscaped(e);
    promise->set_value(std::move(s));
  });
  return future;
}

namespace {

// Waits until the timer's expiry or ctx's cancellation.
asio::awaitable<void> WaitTimer(Ctx ctx, std::shared_ptr<asio::steady_timer> timer) {
  auto ex = co_await asio::this_coro::executor;
  auto reg = ctx.OnCancel([ex, w = std::weak_ptr<asio::steady_timer>(timer)] {
    asio::post(ex, [w] {
      if (auto t = w.lock()) t->cancel();
    });
  });
  if (ctx.Done()) co_return;
  ErrorCode ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

asio::awaitable<Status> Sleep(Ctx ctx, Duration d) {
  if (auto err = ctx.Err()) co_return Fail(*err);
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, std::chrono::duration_cast<Clock::duration>(d));
  co_await WaitTimer(ctx, timer);
  if (auto err = ctx.Err()) co_return Fail(*err);
  co_return Ok();
}

asio::awaitable<void> WaitDone(Ctx ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, Clock::time_point::max());
  co_await WaitTimer(ctx, timer);
}

namespace {

std::optional<uint16_t> ParsePort(std::string_view s) {
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// The error of a dial that the context ended.
Error DialCtxError(const std::string& address, const Ctx& ctx) {
  auto err = ctx.Err();
  if (err && Is(*err, kErrDeadlineExceeded)) return Error("dial tcp " + address + ": i/o timeout");
  return Error("dial tcp " + address + ": operation was canceled");
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<Conn>>> Dial(Ctx ctx, std::string address, Duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto hp = SplitHostPort(address);
  if (!hp) co_return Fail(hp.error().Wrap("dial tcp"));
  auto port = ParsePort(hp->second);
  if (!port) co_return Fail("dial tcp: lookup tcp/" + hp->second + ": unknown port");
  Ctx dctx = timeout > Duration::zero() ? Ctx::WithTimeout(ctx, timeout) : ctx;
  if (dctx.Done()) co_return Fail(DialCtxError(address, dctx));

  std::vector<tcp::endpoint> endpoints;
  ErrorCode ec;
  auto ip = asio::ip::make_address(hp->first, ec);
  if (!ec) {
    endpoints.emplace_back(ip, *port);
  } else {
    auto resolver = std::make_shared<tcp::resolver>(ex);
    auto reg = dctx.OnCancel([ex, w = std::weak_ptr<tcp::resolver>(resolver)] {
      asio::post(ex, [w] {
        if (auto r = w.lock()) r->cancel();
      });
    });
    ec = {};
    auto results = co_await resolver->async_resolve(hp->first, hp->second,
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (dctx.Done()) co_return Fail(DialCtxError(address, dctx));
    if (ec) co_return Fail("dial tcp: lookup " + hp->first + ": " + ToLowerAscii(ec.message()));
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }

  Error last("dial tcp " + address + ": no address");
  for (const auto& ep : endpoints) {
    if (dctx.Done()) break;
    auto sock = std::make_shared<tcp::socket>(ex);
    auto reg = dctx.OnCancel([ex, w = std::weak_ptr<tcp::socket>(sock)] {
      asio::post(ex, [w] {
        if (auto s = w.lock()) {
          ErrorCode ignored;
          s->cancel(ignored);
        }
      });
    });
    ec = {};
    co_await sock->async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !dctx.Done()) {
      ErrorCode ignored;
      sock->set_option(tcp::no_delay(true), ignored);
      co_return std::make_unique<detail::TcpConn>(std::move(*sock));
    }
    last = detail::SocketError("dial tcp " + address + ": connect", ec);
  }
  if (dctx.Done()) co_return Fail(DialCtxError(address, dctx));
  co_return Fail(last);
}

asio::awaitable<bool> TryDial(Ctx ctx, std::string address, Duration timeout) {
  auto conn = co_await Dial(std::move(ctx), std::move(address), timeout);
  if (!conn) co_return false;
  (*conn)->Close();
  co_return true;
}

bool TryDialBlocking(const Ctx& ctx, std::string_view address, Duration timeout) {
  // One small pool for every blocking caller, kept for the life of the process: a cancellation that fires
  // on another thread may still post to it after the dial has ended.
  static IoPool* const pool = new IoPool(1);
  auto ok = std::make_shared<std::promise<bool>>();
  auto result = ok->get_future();
  asio::co_spawn(asio::make_strand(pool->executor()), TryDial(ctx, std::string(address), timeout),
                 [ok](std::exception_ptr e, bool reached) {
                   if (e) TaskEscaped(e);
                   ok->set_value(reached);
                 });
  return result.get();
}

asio::awaitable<Result<std::unique_ptr<Conn>>> TlsClient(Ctx ctx, std::unique_ptr<Conn> raw, TlsConfig cfg) {
  auto* plain = dynamic_cast<detail::TcpConn*>(raw.get());
  if (plain == nullptr) co_return Fail("tls: the connection cannot carry TLS");
  auto ssl = detail::NewClientSsl(cfg);
  if (!ssl) {
    raw->Close();
    co_return Fail(ssl.error());
  }
  std::string unread;
  tcp::socket sock = plain->Release(&unread);
  raw.reset();
  auto conn = std::make_unique<detail::TlsConn>(std::move(sock), std::move(unread), *ssl);
  auto reg = ctx.OnCancel(conn->AbortHandle());
  Status hs = Fail(kErrCanceled);
  if (!ctx.Done()) hs = co_await conn->Handshake();
  reg.Reset();
  if (!hs) {
    conn->Close();
    if (auto err = ctx.Err()) co_return Fail(err->Wrap("tls handshake"));
    co_return Fail(hs.error());
  }
  co_return conn;
}

bool TlsSessionReused(const Conn& conn) {
  auto* tls = dynamic_cast<const detail::TlsConn*>(&conn);
  return tls != nullptr && tls->SessionReused();
}

namespace {

struct SpliceState {
  Conn* a;
  Conn* b;
  SpliceMode mode;
  bool closed = false;
};

// How one direction of a splice ended.
enum class CopyEnd { kClean, kBroken };

// 32 KiB copies measured cheaper per megabyte, and faster through a chain of proxies, than 16 or 64 KiB.
constexpr size_t kCopyChunk = 32 * 1024;

// This thread's buffer for copying; called afresh after every suspension, since a coroutine may resume
// on another thread of the pool.
[[gnu::noinline]] std::span<char> CopyScratch() {
  static thread_local std::array<char, kCopyChunk> scratch;
  return scratch;
}

bool WouldBlock(const ErrorCode& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Plain TCP both ways: reads what the source has into this thread's scratch buffer and writes it on at
// once; only what the destination does not take at once is copied and written asynchronously. When the
// source has nothing, the direction waits for it to become readable, holding no buffer at all.
asio::awaitable<CopyEnd> CopyTcp(detail::TcpConn& src, detail::TcpConn& dst, int64_t* count) {
  // A direction that always finds bytes and room yields now and then, so that it cannot starve the other
  // direction and other tunnels on its thread.
  constexpr size_t kYieldAfter = 1 << 20;
  // Bytes read ahead behind a request or answer head go first.
  if (std::string early = src.TakeBuffered(); !early.empty()) {
    if (!co_await dst.Write(early)) co_return CopyEnd::kBroken;
    *count += static_cast<int64_t>(early.size());
  }
  tcp::socket& from = src.Socket();
  tcp::socket& to = dst.Socket();
  auto ex = co_await asio::this_coro::executor;
  ErrorCode ec;
  from.non_blocking(true, ec);
  to.non_blocking(true, ec);
  size_t since_yield = 0;
  for (;;) {
    std::span<char> buf = CopyScratch();
    size_t n = from.read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (WouldBlock(ec)) {
      // A deadline or a close cancels the wait like any other operation of the connection.
      if (!co_await src.WaitReadable()) co_return CopyEnd::kBroken;
      since_yield = 0;
      continue;
    }
    if (ec == asio::error::eof) co_return CopyEnd::kClean;
    if (ec) co_return CopyEnd::kBroken;
    size_t m = to.write_some(asio::buffer(buf.data(), n), ec);
    if (WouldBlock(ec)) {
      m = 0;
    } else if (ec) {
      co_return CopyEnd::kBroken;
    }
    if (m < n) {
      std::string rest(buf.data() + m, n - m);
      if (!co_await dst.Write(rest)) co_return CopyEnd::kBroken;
      since_yield = 0;
    }
    *count += static_cast<int64_t>(n);
    if ((since_yield += n) >= kYieldAfter) {
      co_await asio::post(ex, asio::use_awaitable);
      since_yield = 0;
    }
  }
}

// Any other pair (TLS on either side): a buffer is taken for each read once the source has something.
// A TLS source cannot tell whether its own buffers hold a record, so it reads at once and holds the buffer
// while it waits.
asio::awaitable<CopyEnd> CopyAny(Conn& src, Conn& dst, int64_t* count) {
  constexpr size_t kChunk = 16 * 1024;
  for (;;) {
    if (!co_await src.WaitReadable()) co_return CopyEnd::kBroken;
    auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
    auto n = co_await src.ReadSome(std::span<char>(buf.get(), kChunk));
    if (!n) co_return Is(n.error(), kErrEOF) ? CopyEnd::kClean : CopyEnd::kBroken;
    if (!co_await dst.Write(std::string_view(buf.get(), *n))) co_return CopyEnd::kBroken;
    *count += static_cast<int64_t>(*n);
  }
}

asio::awaitable<void> CopyOneWay(std::shared_ptr<SpliceState> st, Conn* src, Conn* dst, int64_t* count) {
  auto* tcp_src = dynamic_cast<detail::TcpConn*>(src);
  auto* tcp_dst = dynamic_cast<detail::TcpConn*>(dst);
  CopyEnd end = tcp_src != nullptr && tcp_dst != nullptr ? co_await CopyTcp(*tcp_src, *tcp_dst, count)
                                                         : co_await CopyAny(*src, *dst, count);
  if (st->mode == SpliceMode::kHalfClose) {
    dst->CloseWrite();
    co_return;
  }
  if (st->closed) co_return;
  st->closed = true;
  // The end of stream travels on before the close, so the far side reads a clean end.
  if (end == CopyEnd::kClean) dst->CloseWrite();
  st->a->Close();
  st->b->Close();
}

}  // namespace

asio::awaitable<SpliceResult> Splice(Ctx ctx, Conn& a, Conn& b, SpliceMode mode) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<SpliceState>(SpliceState{&a, &b, mode});
  SpliceResult result;
  auto abort_a = a.AbortHandle();
  auto abort_b = b.AbortHandle();
  auto reg = ctx.OnCancel([abort_a, abort_b] {
    abort_a();
    abort_b();
  });
  auto other_done = std::make_shared<detail::AsyncEvent>(ex);
  asio::co_spawn(ex, CopyOneWay(st, &b, &a, &result.b_to_a), [other_done](std::exception_ptr e) {
    if (e) TaskEscaped(e);
    other_done->Set();
  });
  co_await CopyOneWay(st, &a, &b, &result.a_to_b);
  co_await other_done->Wait();
  a.Close();
  b.Close();
  co_return result;
}

CancelRegistration CloseOnCancel(const Ctx& ctx, const Conn& conn) {
  return ctx.OnCancel(conn.AbortHandle());
}

void ServeSync(Handler& h, ResponseWriter& w, Request& r) {
  asio::io_context io;
  std::exception_ptr escaped;
  asio::co_spawn(io, h.ServeHTTP(w, r), [&escaped](std::exception_ptr e) { escaped = e; });
  io.run();
  if (escaped) std::rethrow_exception(escaped);
}

}  // namespace ambertide::net
