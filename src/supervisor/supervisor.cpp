#include "supervisor/supervisor.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/strings.h"
#include "net/addr.h"
#include "net/io.h"
#include "net/pool_http_client.h"
#include "net/server.h"
#include "proxy/decide.h"
#include "supervisor/fallback.h"
#include "supervisor/messages.h"
#include "supervisor/pac_cache.h"
#include "supervisor/restart.h"

namespace ambertide::supervisor {

namespace asio = net::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kDialTimeout = 1s;
constexpr auto kHeaderReadTimeout = 10s;
constexpr auto kPollTimeout = 2s;
constexpr size_t kPacLimit = 1 << 20;
// After the child exited, what it wrote last is read for up to this long; a grandchild that inherited the
// pipe must not hold the supervisor up.
constexpr auto kOutputDrain = 2s;

using Text = std::shared_ptr<const std::string>;

// What the connection tasks, the fallback, the poller and the message reader share.
struct Shared {
  Logger log;
  std::string public_addr;
  std::filesystem::path cache_file;
  std::optional<net::Listener> ln;
  std::atomic<Text> child;  // the child's private address while it is known
  std::atomic<Text> pac;    // the last PAC seen
  std::shared_ptr<net::Server> fallback;
  Ctx conns = Ctx::Background();    // relays and fallback requests; ended when the supervisor stops
  std::promise<void> accept_ended;  // set when the accept loop has ended (its listener is closed then)
};

// Sets a promise when it goes out of scope, also when a coroutine frame is destroyed unfinished.
struct SetOnExit {
  std::promise<void>& p;
  ~SetOnExit() { p.set_value(); }
};

// "localhost" is dialled as 127.0.0.1: the relay goes to this machine whatever the name resolves to.
std::string DialAddress(const std::string& child) {
  auto hp = net::SplitHostPort(child);
  if (hp && ToLowerAscii(hp->first) == "localhost") return net::JoinHostPort("127.0.0.1", hp->second);
  return child;
}

asio::awaitable<void> HandleConn(std::shared_ptr<Shared> s, std::unique_ptr<net::Conn> conn) {
  // Only this machine's programs are relayed; anyone else gets the fallback's refusal.
  if (proxy::PeerIsLoopback(conn->RemoteAddr())) {
    if (Text child = s->child.load(); child && IsLoopbackAddress(*child)) {
      auto up = co_await net::Dial(s->conns, DialAddress(*child), kDialTimeout);
      if (up) {
        co_await net::Splice(s->conns, *conn, **up, net::SpliceMode::kHalfClose);
        co_return;
      }
    }
  }
  s->fallback->ServeConn(std::move(conn));
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<Shared> s) {
  SetOnExit ended{s->accept_ended};
  for (;;) {
    auto conn = co_await s->ln->Accept();
    if (!conn) {
      if (!s->conns.Done()) s->log.Error("accept", {{"error", conn.error()}});
      co_return;
    }
    auto ex = (*conn)->executor();
    net::SpawnOn(ex, HandleConn(s, std::move(*conn)));
  }
}

void ServeFallback(const std::weak_ptr<Shared>& weak, net::ResponseWriter& w, net::Request& r) {
  auto s = weak.lock();
  Text pac = s ? s->pac.load() : nullptr;
  FallbackAnswer a = Fallback(r.remote_addr, r.method, r.target, r.host, pac.get());
  for (const auto& [name, value] : a.headers) w.Header().Set(name, value);
  w.WriteHeader(a.status);
  w.Write(a.body);
}

}  // namespace

struct Supervisor::Impl {
  net::IoPool pool{1};
  std::shared_ptr<Shared> s = std::make_shared<Shared>();
  // The poller's wake-up: at most one pending.
  std::mutex wake_mu;
  std::condition_variable wake_cv;
  bool wake = false;
  bool ran = false;

  void Wake() {
    std::lock_guard lock(wake_mu);
    wake = true;
    wake_cv.notify_all();
  }
};

Supervisor::Supervisor() : Log([](std::string_view) {}), impl_(std::make_unique<Impl>()) {}

Supervisor::~Supervisor() = default;

Status Supervisor::Listen() {
  auto ln = net::Listener::Listen(impl_->pool.executor(), Public);
  if (!ln) return std::unexpected(ln.error());
  impl_->s->ln = std::move(*ln);
  return Ok();
}

std::string Supervisor::Addr() const { return impl_->s->ln ? impl_->s->ln->Addr() : std::string(); }

namespace {

// One child from its start to its end, with its message reader and its stop watcher.
class ChildRun {
 public:
  ChildRun(Supervisor& sup, Supervisor::Impl& impl, const Ctx& ctx) : sup_(sup), impl_(impl), ctx_(ctx) {}

  // The exit code (-1 when unknown); an error when the child could not be started or waited for.
  Result<int> Run() {
    auto started = platform::StartChild(sup_.Command());
    if (!started) return std::unexpected(started.error());
    proc_ = std::move(*started);
    std::thread reader([this] {
      ReadMessages();
      std::lock_guard lock(mu_);
      reader_done_ = true;
      cv_.notify_all();
    });
    auto reg = ctx_.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::thread watcher([this] { WatchStop(); });
    auto code = proc_->Wait();
    {
      std::lock_guard lock(mu_);
      exited_ = true;
      cv_.notify_all();
    }
    proc_->CloseInput();
    watcher.join();
    reg.Reset();
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, kOutputDrain, [this] { return reader_done_; });
    }
    proc_->InterruptRead();
    reader.join();
    return code;
  }

 private:
  // When the supervisor stops first, the child is asked to stop by the end of its input, and killed when it
  // has not stopped in time.
  void WatchStop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return exited_ || ctx_.Done(); });
    if (exited_) return;
    lock.unlock();
    proc_->CloseInput();
    lock.lock();
    if (!cv_.wait_for(lock, sup_.StopTimeout, [this] { return exited_; })) {
      lock.unlock();
      sup_.Log.Warn("agent_stop_timeout");
      proc_->Kill();
    }
  }

  void ReadMessages() {
    LineSplitter splitter;
    auto on_line = [this](std::string_view line, bool truncated) { OnLine(line, truncated); };
    char buf[16384];
    for (;;) {
      auto n = proc_->ReadOutput(buf);
      if (!n || *n == 0) break;
      splitter.Feed(std::string_view(buf, *n), on_line);
    }
    splitter.Finish(on_line);
  }

  void OnLine(std::string_view line, bool truncated) {
    // After a mismatch the supervisor is stopping; the rest is read only so that the child never blocks.
    if (stopped_reading_) return;
    Shared& s = *impl_.s;
    Message m = truncated ? Message{.text = std::string(line)} : ParseLine(line);
    switch (m.kind) {
      case Message::kOutput:
        sup_.Log.Info("agent_stdout", {{"line", m.text}});
        break;
      case Message::kListen:
        if (m.public_addr != sup_.Public) {
          sup_.Log.Warn("agent_public_mismatch", {{"supervisor", sup_.Public}, {"agent", m.public_addr}});
          ctx_.Cancel(Error(kErrPublicMismatch));
          stopped_reading_ = true;
        } else if (IsLoopbackAddress(m.child_addr)) {
          s.child.store(std::make_shared<const std::string>(m.child_addr));
          impl_.Wake();
        } else {
          sup_.Log.Error("agent_bound_off_loopback", {{"addr", m.child_addr}});
        }
        break;
      case Message::kIdle:
        s.child.store(nullptr);
        s.pac.store(nullptr);
        DeletePacCache(sup_.CacheFile);
        break;
      case Message::kUnknown:
        sup_.Log.Warn("agent_message_unknown", {{"message", m.text}});
        break;
    }
  }

  Supervisor& sup_;
  Supervisor::Impl& impl_;
  Ctx ctx_;
  std::unique_ptr<platform::ChildProcess> proc_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool exited_ = false;
  bool reader_done_ = false;
  bool stopped_reading_ = false;  // the reader thread's own
};

void PollOnce(Supervisor& sup, Supervisor::Impl& impl, const Ctx& ctx, net::HttpClient& http) {
  Shared& s = *impl.s;
  Text child = s.child.load();
  if (!child) return;
  net::HttpRequest req;
  req.url = "http://" + DialAddress(*child) + "/proxy.pac";
  // The child checks for a loopback Host and names the public address in its PAC.
  req.headers = {{"Host", sup.Public}};
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPollTimeout);
  req.limit = kPacLimit;
  auto answer = http.Do(ctx, req);
  if (!answer || answer->status != 200 || answer->body.empty()) return;  // tried again at the next tick
  // A child that went away or went idle meanwhile has no say any more.
  if (s.child.load() != child) return;
  Text current = s.pac.load();
  if (current && *current == answer->body) return;
  s.pac.store(std::make_shared<const std::string>(answer->body));
  if (auto st = WritePacCache(sup.CacheFile, answer->body); !st) {
    sup.Log.Error("pac_cache_write", {{"error", st.error()}});
  }
}

void PollLoop(Supervisor& sup, Supervisor::Impl& impl, const Ctx& ctx) {
  net::PoolHttpClient http(impl.pool.executor());
  auto reg = ctx.OnCancel([&impl] {
    std::lock_guard lock(impl.wake_mu);
    impl.wake_cv.notify_all();
  });
  while (!ctx.Done()) {
    PollOnce(sup, impl, ctx, http);
    std::unique_lock lock(impl.wake_mu);
    impl.wake_cv.wait_for(lock, sup.PollEvery, [&] { return impl.wake || ctx.Done(); });
    impl.wake = false;
  }
}

}  // namespace

Status Supervisor::Run(const Ctx& cancel) {
  if (impl_->ran) return Fail("supervisor: already ran");
  impl_->ran = true;
  if (!impl_->s->ln) {
    if (auto st = Listen(); !st) return st;
  }
  const std::pair<Duration*, Duration> defaults[] = {
      {&Backoff, 1s}, {&MaxBackoff, 30s}, {&StableAfter, 60s}, {&PollEvery, 5s}, {&StopTimeout, 15s}};
  for (auto [field, def] : defaults) {
    if (*field <= Duration::zero()) *field = def;
  }
  if (!Now) Now = [] { return Clock::now(); };
  if (!Wait) Wait = [](const Ctx& ctx, Duration d) { return ctx.WaitFor(d); };

  std::shared_ptr<Shared> s = impl_->s;
  s->log = Log;
  s->public_addr = Public;
  s->cache_file = CacheFile;
  if (auto cached = LoadPacCache(CacheFile))
    s->pac.store(std::make_shared<const std::string>(std::move(*cached)));

  Ctx ctx = Ctx::WithCancel(cancel);
  s->conns = Ctx::WithCancel(Ctx::Background());
  net::ServerOptions opts;
  opts.read_header_timeout = kHeaderReadTimeout;
  opts.base = s->conns;
  std::weak_ptr<Shared> weak = s;
  s->fallback = std::make_shared<net::Server>(
      impl_->pool.executor(),
      std::make_shared<net::SyncFuncHandler>(
          [weak](net::ResponseWriter& w, net::Request& r) { ServeFallback(weak, w, r); }),
      opts);
  net::Spawn(impl_->pool.executor(), AcceptLoop(s));
  std::thread poller([this, ctx] { PollLoop(*this, *impl_, ctx); });

  RestartPolicy policy(Backoff, MaxBackoff, StableAfter);
  while (!ctx.Done()) {
    auto start = Now();
    ChildRun child(*this, *impl_, ctx);
    Result<int> code = child.Run();
    s->child.store(nullptr);
    if (ctx.Done()) break;
    RestartPolicy::End end{.started = code.has_value(), .exit_code = code.value_or(0), .ran = Now() - start};
    if (!code) {
      Log.Error("agent_start", {{"error", code.error()}});
    } else if (*code == kExitRestart) {
      Log.Info("agent_restart_requested");
    } else {
      Log.Warn("agent_exited", {{"code", *code}});
    }
    if (ChildEnded) ChildEnded(code ? std::optional<int>(*code) : std::nullopt);
    if (Wait(ctx, policy.Next(end))) break;
  }

  // The public socket is really closed before anything is restored: the accept loop ends with it.
  s->ln->Close();
  s->accept_ended.get_future().wait();
  s->fallback->Close();
  s->conns.Cancel();
  poller.join();
  impl_->pool.Stop();
  impl_->pool.Join();

  if (auto cause = ctx.Err(); cause && Is(*cause, kErrPublicMismatch)) return Fail(*cause);
  if (Restore) Restore();
  return Ok();
}

}  // namespace ambertide::supervisor
