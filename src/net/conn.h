// A network connection as the servers and the proxy chain use it: reads and writes as coroutines, a
// deadline, half-close, and bytes that were read ahead (behind a request or answer head) and are served
// before anything else. A connection belongs to the strand it was made on (the executor of the coroutine
// that dialled or accepted it) and is used only from coroutines on that strand; a coroutine that takes a
// connection over is started there with SpawnOn(conn->executor(), ...). Abort is the one call that is safe
// from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http.h"

namespace ambertide::net {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

inline constexpr ErrorId kErrEOF{"EOF"};
inline constexpr ErrorId kErrTimeout{"i/o timeout"};
inline constexpr ErrorId kErrClosed{"use of closed network connection"};

class Conn {
 public:
  virtual ~Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads at least one byte; fails with kErrEOF at the end of the stream, kErrTimeout after the deadline.
  asio::awaitable<Result<size_t>> ReadSome(std::span<char> buf);
  // Writes all of data (which must stay valid until the write completes).
  asio::awaitable<Status> Write(std::string_view data);
  // Waits until a read would not wait (bytes, the end of the stream or an error are there) and takes
  // nothing, so that an idle reader need not hold a buffer. Connections that cannot tell return at once.
  asio::awaitable<Status> WaitReadable();

  // Puts bytes in front of those not yet read.
  void Unread(std::string_view bytes);
  // The bytes read ahead and not yet consumed.
  std::string_view Buffered() const { return std::string_view(unread_).substr(unread_pos_); }

  // Ends the sending direction (the peer reads end of stream); reading goes on.
  virtual void CloseWrite() = 0;
  virtual void Close() = 0;
  // Closes the connection from any thread; pending operations end with kErrClosed.
  void Abort() const { AbortHandle()(); }
  // A callable that aborts this connection from any thread and does nothing once the connection is gone;
  // what cancellation callbacks hold instead of the connection itself.
  virtual std::function<void()> AbortHandle() const = 0;
  // Reads and writes after t fail with kErrTimeout; nullopt clears the deadline.
  virtual void SetDeadline(std::optional<Clock::time_point> t) = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // The strand the connection belongs to.
  virtual asio::any_io_executor executor() const = 0;

 protected:
  Conn() = default;
  virtual asio::awaitable<Result<size_t>> DoReadSome(std::span<char> buf) = 0;
  virtual asio::awaitable<Status> DoWrite(std::string_view data) = 0;
  virtual asio::awaitable<Status> DoWaitReadable();
  // Hands the read-ahead bytes to a wrapping connection.
  std::string TakeBuffered();

 private:
  std::string unread_;
  size_t unread_pos_ = 0;
};

// Reads an answer head in reads of at most chunk bytes (the size of the reader's buffer); bytes that arrived
// behind the head stay unread in conn. Heads longer than limit are refused.
asio::awaitable<Result<ResponseHead>> ReadResponseHead(Conn& conn, size_t chunk = 4096,
                                                       size_t limit = 1 << 20);

// A body read up to a limit; status is the error that ended the read early, if any.
struct BodyRead {
  std::string data;
  Status status;
};
// Reads a body of the given framing and keeps at most limit bytes of it; the rest is not read.
asio::awaitable<BodyRead> ReadBody(Conn& conn, BodyFraming framing, size_t limit);

}  // namespace ambertide::net
