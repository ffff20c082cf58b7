// The I/O half of the server: the accept loop, reading a request line, handing it to the blocking pool and
// writing the answer, each connection a coroutine on its own strand.
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "localapi/blocking_pool.h"
#include "localapi/protocol.h"
#include "localapi/records_json.h"
#include "localapi/server_impl.h"
#include "net/io.h"

namespace ambertide::localapi {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
constexpr auto kFullWait = std::chrono::milliseconds(10);

// Where a coroutine waits for the answer computed on a pool thread. The pool thread holds it weakly: when
// the waiting coroutine is gone (its io_context destroyed), the answer is dropped without touching Asio.
class Rendezvous {
 public:
  explicit Rendezvous(const asio::any_io_executor& ex) : timer_(ex, SteadyClock::time_point::max()) {}

  void Complete(Response r) {
    std::lock_guard lock(mu_);
    result_ = std::move(r);
    done_ = true;
    timer_.cancel();
  }

  Response Take() {
    std::lock_guard lock(mu_);
    return std::move(result_);
  }

  template <class Token>
  auto AsyncWait(Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode)>(
        [this](auto handler) {
          std::lock_guard lock(mu_);
          if (done_) {
            auto ex = asio::get_associated_executor(handler, timer_.get_executor());
            asio::post(ex, asio::append(std::move(handler), ErrorCode()));
            return;
          }
          timer_.async_wait(std::move(handler));
        },
        token);
  }

 private:
  std::mutex mu_;
  bool done_ = false;
  Response result_;
  asio::steady_timer timer_;
};

// Runs fn on the blocking pool and resumes on the calling coroutine's executor with its answer.
asio::awaitable<Response> OffThread(std::function<Response()> fn) {
  auto ex = co_await asio::this_coro::executor;
  auto rv = std::make_shared<Rendezvous>(ex);
  BlockingPool::Shared().Submit([w = std::weak_ptr<Rendezvous>(rv), fn = std::move(fn)] {
    Response r = fn();
    if (auto p = w.lock()) p->Complete(std::move(r));
  });
  ErrorCode ignored;
  co_await rv->AsyncWait(asio::redirect_error(asio::use_awaitable, ignored));
  co_return rv->Take();
}

asio::awaitable<void> Pause(std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  ErrorCode ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Reads the request line (the server's `read`): the end of the stream completes what was collected; any
// other failure, the deadline included, gives nothing.
asio::awaitable<RequestReader::State> ReadRequest(platform::IpcConn& c, RequestReader& reader) {
  char buf[kReadChunk];
  for (;;) {
    size_t want = reader.NextReadSize();
    if (want == 0) co_return reader.End();
    auto n = co_await c.ReadSome(std::span<char>(buf, want));
    if (!n) {
      if (Is(n.error(), platform::kErrIpcEOF)) co_return reader.End();
      co_return RequestReader::State::kNothing;
    }
    auto st = reader.Feed(std::string_view(buf, *n));
    if (st != RequestReader::State::kMore) co_return st;
  }
}

// Frees the connection's count and its large-request slot however the handler ends.
struct ConnectionScope {
  ConnectionScope(std::shared_ptr<Server::Impl> s) : s(std::move(s)) {}  // NOLINT
  ~ConnectionScope() {
    if (large) s->ReleaseLarge();
    --s->active;
  }
  std::shared_ptr<Server::Impl> s;
  bool large = false;
};

// One connection (the server's `handle`).
asio::awaitable<void> Handle(std::shared_ptr<Server::Impl> s, std::unique_ptr<platform::IpcConn> conn) {
  ConnectionScope scope(s);
  platform::IpcConn& c = *conn;
  platform::IpcPeer ipc_peer = c.Peer();
  Peer peer{.uid = ipc_peer.uid, .pid = ipc_peer.pid, .session = ipc_peer.session};
  auto deadline = SteadyClock::now() + s->opts.deadline;
  c.SetDeadline(deadline);

  RequestReader reader([s] { return s->TakeLarge(); });
  auto state = co_await ReadRequest(c, reader);
  scope.large = reader.slot_taken();
  if (state == RequestReader::State::kNothing) {
    c.Close();
    co_return;
  }

  Response resp;
  if (state == RequestReader::State::kBusy || state == RequestReader::State::kTooLarge) {
    resp.error = std::string(state == RequestReader::State::kBusy ? kBusy : kTooLarge);
    s->log.Debug("local_api_refused",
                 {{"op", ""}, {"error", resp.error}, {"uid", peer.uid}, {"pid", peer.pid}});
  } else {
    auto respond = [s, peer, line = std::move(reader.line())]() -> Response {
      Ctx ctx = Ctx::WithTimeout(Ctx::Background(), s->opts.request_timeout);
      Response r = s->Respond(ctx, line, peer);
      ctx.Cancel();
      return r;
    };
    resp = co_await OffThread(std::move(respond));
  }

  std::string out = EncodeResponse(resp);
  out.push_back('\n');
  // The deadline cancels only the I/O in progress when it fires; an answer that comes after it (a slow
  // backend) still gets a bounded time to be written.
  if (SteadyClock::now() >= deadline) c.SetDeadline(SteadyClock::now() + s->opts.linger);
  auto written = co_await c.Write(out);
  if (written) {
    // Give the client the time to read the whole answer before the connection closes.
    c.SetDeadline(SteadyClock::now() + s->opts.linger);
    char one;
    (void)co_await c.ReadSome(std::span<char>(&one, 1));
  }
  c.Close();
}

asio::awaitable<void> ServeLoop(std::shared_ptr<Server::Impl> s, std::shared_ptr<platform::IpcListener> ln) {
  for (;;) {
    while (s->active.load() >= s->opts.max_connections) co_await Pause(kFullWait);
    auto c = co_await ln->Accept();
    if (!c) {
      if (Is(c.error(), platform::kErrIpcListenerClosed)) co_return;
      s->log.Warn("local_api_accept", {{"error", c.error()}});
      co_await Pause(kAcceptRetry);
      continue;
    }
    ++s->active;
    auto ex = (*c)->executor();
    net::SpawnOn(ex, Handle(s, std::move(*c)));
  }
}

}  // namespace

Result<std::shared_ptr<platform::IpcListener>> Listen(asio::any_io_executor ex, std::string_view name,
                                                      Logger log) {
  auto ln = platform::ListenIpc(std::move(ex), name, std::move(log));
  if (!ln) return std::unexpected(ln.error());
  return std::shared_ptr<platform::IpcListener>(std::move(*ln));
}

asio::awaitable<void> Server::Serve(std::shared_ptr<platform::IpcListener> ln) {
  return ServeLoop(impl_, std::move(ln));
}

}  // namespace ambertide::localapi
