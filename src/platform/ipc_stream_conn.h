// The server end of a local IPC connection over an Asio stream (a Unix socket for the Linux stand-in, a pipe
// handle on Windows), shared by both listeners: reads and writes on the connection's strand, and the
// deadline that cancels only the I/O in progress when it fires. Each platform says through its traits which
// errors are the end of the stream and how an error reads.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>

#include "platform/local_ipc_server.h"

namespace ambertide::platform {

// Traits: static bool IsEndOfStream(const boost::system::error_code&) and
// static Error CodeError(std::string_view op, const boost::system::error_code&).
template <class Stream, class Traits>
class StreamIpcConn final : public IpcConn {
 public:
  using ErrorCode = boost::system::error_code;

  StreamIpcConn(Stream s, IpcPeer peer) : impl_(std::make_shared<Impl>(std::move(s))), peer_(peer) {}
  ~StreamIpcConn() override { impl_->Close(); }

  boost::asio::awaitable<Result<size_t>> ReadSome(std::span<char> buf) override {
    namespace asio = boost::asio;
    auto impl = impl_;
    if (impl->closed) co_return Fail(kClosed);
    uint64_t fired = impl->fired;
    ErrorCode ec;
    size_t n = co_await impl->stream.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0 || (!ec && buf.empty())) co_return n;
    // Nothing read into a non-empty buffer without an error is the end of the stream too.
    if (!ec || Traits::IsEndOfStream(ec)) co_return Fail(kErrIpcEOF);
    co_return Fail(IoError("read", ec, *impl, fired));
  }

  boost::asio::awaitable<Status> Write(std::string_view data) override {
    namespace asio = boost::asio;
    auto impl = impl_;
    if (impl->closed) co_return Fail(kClosed);
    uint64_t fired = impl->fired;
    ErrorCode ec;
    co_await asio::async_write(impl->stream, asio::buffer(data.data(), data.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Fail(IoError("write", ec, *impl, fired));
    co_return Ok();
  }

  void SetDeadline(std::optional<IpcClock::time_point> t) override {
    Impl& impl = *impl_;
    ++impl.gen;
    impl.timer.cancel();
    if (!t) return;
    if (*t <= IpcClock::now()) {
      impl.Fire();
      return;
    }
    impl.timer.expires_at(*t);
    impl.timer.async_wait([w = std::weak_ptr<Impl>(impl_), gen = impl.gen](const ErrorCode& ec) {
      if (ec) return;
      auto i = w.lock();
      if (i && i->gen == gen) i->Fire();
    });
  }

  IpcPeer Peer() const override { return peer_; }
  void Close() override { impl_->Close(); }
  boost::asio::any_io_executor executor() const override { return impl_->stream.get_executor(); }

 private:
  static constexpr ErrorId kClosed{"use of closed connection"};

  struct Impl {
    explicit Impl(Stream s) : stream(std::move(s)), timer(stream.get_executor()) {}
    // Cancels the I/O in progress; the count tells each operation whether the deadline ended it.
    void Fire() {
      ++fired;
      ErrorCode ignored;
      stream.cancel(ignored);
    }
    void Close() {
      if (closed) return;
      closed = true;
      timer.cancel();
      ErrorCode ignored;
      stream.close(ignored);
    }
    Stream stream;
    boost::asio::steady_timer timer;
    uint64_t gen = 0;
    uint64_t fired = 0;
    bool closed = false;
  };

  static Error IoError(std::string_view op, const ErrorCode& ec, const Impl& impl, uint64_t fired_before) {
    if (impl.closed) return kClosed;
    if (ec == boost::asio::error::operation_aborted && impl.fired != fired_before) return kErrIpcTimeout;
    return Traits::CodeError(op, ec);
  }

  std::shared_ptr<Impl> impl_;
  IpcPeer peer_;
};

}  // namespace ambertide::platform
