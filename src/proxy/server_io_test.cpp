// The steering proxy on the real HTTP server on 127.0.0.1, with small peers standing in for the forward
// proxy (plain and TLS), a corporate upstream proxy and the destinations of direct connections.
#include <gtest/gtest.h>

#include <boost/asio/read_until.hpp>
#include <boost/json/object.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/json_read.h"
#include "net/io.h"
#include "net/server.h"
#include "net/testing/test_peers.h"
#include "pac/pac.h"
#include "proxy/server.h"

namespace ambertide::proxy {
namespace {

using namespace std::chrono_literals;
using net::testing::TestClient;

constexpr std::string_view kKey = "at_test-key";
constexpr std::string_view kVersion = "9.9.9";
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

template <class T>
T Wait(std::future<T>& f, std::chrono::seconds limit = std::chrono::seconds(20)) {
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "a task did not finish in time";
    std::abort();
  }
  return f.get();
}

// Polls cond every few milliseconds for at most limit.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

class LogCapture {
 public:
  Logger logger() {
    return Logger(
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        },
        LogLevel::kDebug);
  }
  std::vector<boost::json::object> Events(std::string_view msg) const {
    std::vector<boost::json::object> out;
    std::lock_guard lock(mu_);
    for (const auto& line : lines_) {
      auto v = json::Parse(line);
      if (v && v->is_object() && v->as_object().at("msg").as_string() == msg) out.push_back(v->as_object());
    }
    return out;
  }
  bool WaitFor(std::string_view msg, size_t n = 1) const {
    return Eventually([&] { return Events(msg).size() >= n; });
  }
  // The attribute keys of an event, in their order.
  static std::vector<std::string> Keys(const boost::json::object& o) {
    std::vector<std::string> keys;
    for (const auto& kv : o) keys.emplace_back(kv.key());
    return keys;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Reads a head that ends with an empty line; the bytes behind it stay unread in the connection.
asio::awaitable<Result<std::string>> ReadHead(net::Conn& c) {
  std::string data;
  char buf[4096];
  for (;;) {
    size_t end = net::FindHeadEnd(data);
    if (end != std::string::npos) {
      c.Unread(std::string_view(data).substr(end));
      co_return data.substr(0, end);
    }
    auto n = co_await c.ReadSome(buf);
    if (!n) co_return Fail(n.error());
    data.append(buf, *n);
  }
}

// Copies everything back until the peer ends; what was read is recorded.
// (Callers pass a named function: a closure temporary inside a co_await expression is miscompiled by g++ 12.)
asio::awaitable<bool> Echo(net::Conn& c, const std::function<void(std::string_view)>& record) {
  char buf[4096];
  for (;;) {
    auto n = co_await c.ReadSome(buf);
    if (!n) co_return Is(n.error(), net::kErrEOF);
    record(std::string_view(buf, *n));
    if (!co_await c.Write(std::string_view(buf, *n))) co_return false;
  }
}

// --- the forward proxy --------------------------------------------------------------------------------

enum class Fp {
  kTunnel,
  kRejectKey,
  kBlocked,
  kBlockedInvisible,
  kRateLimited,
  kGarbage,
  kCloseEarly,
  kHang
};

struct FpState {
  std::atomic<Fp> mode{Fp::kTunnel};
  std::atomic<int> clean_ends{0};  // tunnels whose client side ended with a clean end of stream
  std::atomic<int> hangs_ended{0};
  std::atomic<int> active{0};  // sessions running
  std::mutex mu;
  std::vector<std::string> heads;
  std::string received;

  void Record(std::string_view bytes) {
    std::lock_guard lock(mu);
    received.append(bytes);
  }
  std::vector<std::string> Heads() {
    std::lock_guard lock(mu);
    return heads;
  }
  std::string Received() {
    std::lock_guard lock(mu);
    return received;
  }
};

constexpr std::string_view kBlockedBody =
    R"({"code":"ai_app_blocked","app":" Chat\u0000GPT ","app_key":"chatgpt","alternative":"Copilot"})";

// body in two chunks, with a chunk extension and a trailer.
std::string Chunked(std::string_view body) {
  auto hex = [](size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%zx", n);
    return std::string(buf);
  };
  size_t half = body.size() / 2;
  return hex(half) + ";x=1\r\n" + std::string(body.substr(0, half)) + "\r\n" + hex(body.size() - half) +
         "\r\n" + std::string(body.substr(half)) + "\r\n0\r\nTrailer: t\r\n\r\n";
}

std::string WithLength(std::string head, std::string_view body) {
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

asio::awaitable<void> FpSessionSteps(std::shared_ptr<FpState> st, std::unique_ptr<net::Conn> c) {
  auto head = co_await ReadHead(*c);
  if (!head) co_return;
  {
    std::lock_guard lock(st->mu);
    st->heads.push_back(*head);
  }
  switch (st->mode.load()) {
    case Fp::kTunnel: {
      // Tunnelled bytes right behind the answer, in the same write.
      if (!co_await c->Write("HTTP/1.1 200 Connection established\r\n\r\nFP-EARLY")) co_return;
      std::function<void(std::string_view)> record = [st](std::string_view b) { st->Record(b); };
      if (co_await Echo(*c, record)) ++st->clean_ends;
      break;
    }
    case Fp::kRejectKey:
      co_await c->Write(
          WithLength("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Type: "
                     "application/json\r\nRetry-After: 7\r\n",
                     R"({"code":"invalid_device_key"})"));
      break;
    case Fp::kBlocked:
      co_await c->Write(
          "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
          Chunked(kBlockedBody));
      break;
    case Fp::kBlockedInvisible:
      co_await c->Write(WithLength("HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\n",
                                   R"({"code":"ai_app_blocked","app":"\u0007\u0008"})"));
      break;
    case Fp::kRateLimited:
      co_await c->Write(WithLength("HTTP/1.1 429 Too Many Requests\r\nRetry-After: 30\r\n", "slow down"));
      break;
    case Fp::kGarbage:
      co_await c->Write("garbage\r\n\r\n");
      break;
    case Fp::kCloseEarly:
      break;
    case Fp::kHang: {
      char buf[64];
      while (co_await c->ReadSome(buf)) {
      }
      ++st->hangs_ended;
      break;
    }
  }
  c->Close();
}

asio::awaitable<void> FpSession(std::shared_ptr<FpState> st, std::unique_ptr<net::Conn> c) {
  ++st->active;
  co_await FpSessionSteps(st, std::move(c));
  --st->active;
}

asio::awaitable<void> FpAccept(std::shared_ptr<FpState> st, net::Listener ln) {
  for (;;) {
    auto c = co_await ln.Accept();
    if (!c) co_return;
    auto ex = (*c)->executor();
    net::SpawnOn(ex, FpSession(st, std::move(*c)));
  }
}

class FakeForwardProxy {
 public:
  FakeForwardProxy(net::Executor ex, std::string_view addr = "127.0.0.1:0") {
    auto ln = net::Listener::Listen(ex, addr);
    EXPECT_TRUE(ln) << ln.error().text();
    addr_ = ln->Addr();
    ln_.emplace(*ln);
    net::Spawn(ex, FpAccept(st, *ln));
  }
  ~FakeForwardProxy() { ln_->Close(); }
  const std::string& addr() const { return addr_; }
  std::shared_ptr<FpState> st = std::make_shared<FpState>();

 private:
  std::string addr_;
  std::optional<net::Listener> ln_;
};

// --- a destination of direct connections: says "DIRECT", then echoes ------------------------------------

asio::awaitable<void> TargetSession(std::unique_ptr<net::Conn> c) {
  const std::function<void(std::string_view)> ignore = [](std::string_view) {};
  if (co_await c->Write("DIRECT")) co_await Echo(*c, ignore);
  c->Close();
}

asio::awaitable<void> TargetAccept(net::Listener ln) {
  for (;;) {
    auto c = co_await ln.Accept();
    if (!c) co_return;
    auto ex = (*c)->executor();
    net::SpawnOn(ex, TargetSession(std::move(*c)));
  }
}

// --- a corporate upstream proxy ---------------------------------------------------------------------------

enum class Up { kRelay, kReject, kAnswerForForwardProxy };

struct UpState {
  std::atomic<Up> mode{Up::kRelay};
  std::mutex mu;
  std::vector<std::string> heads;
};

asio::awaitable<void> UpSession(std::shared_ptr<UpState> st, std::unique_ptr<net::Conn> c) {
  auto head = co_await ReadHead(*c);
  if (!head) co_return;
  {
    std::lock_guard lock(st->mu);
    st->heads.push_back(*head);
  }
  switch (st->mode.load()) {
    case Up::kReject:
      co_await c->Write("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
      break;
    case Up::kAnswerForForwardProxy:
      // Its own answer and the forward proxy's in one write: the chain must find the second one buffered.
      // It stands in for the forward proxy too, so the CONNECT meant for that one is read and dropped.
      if (co_await c->Write("HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 200 Connection established\r\n\r\nUP-EARLY") &&
          co_await ReadHead(*c)) {
        const std::function<void(std::string_view)> ignore = [](std::string_view) {};
        co_await Echo(*c, ignore);
      }
      break;
    case Up::kRelay: {
      std::string target = head->substr(8, head->find(' ', 8) - 8);
      auto upstream = co_await net::Dial(Ctx::Background(), target, 2s);
      if (!upstream) break;
      if (!co_await c->Write("HTTP/1.1 200 Connection established\r\n\r\n")) break;
      co_await net::Splice(Ctx::Background(), *c, **upstream, net::SpliceMode::kHalfClose);
      break;
    }
  }
  c->Close();
}

asio::awaitable<void> UpAccept(std::shared_ptr<UpState> st, net::Listener ln) {
  for (;;) {
    auto c = co_await ln.Accept();
    if (!c) co_return;
    auto ex = (*c)->executor();
    net::SpawnOn(ex, UpSession(st, std::move(*c)));
  }
}

// --- the TLS forward proxy --------------------------------------------------------------------------------

asio::awaitable<void> TlsFpSession(std::shared_ptr<FpState> st, std::shared_ptr<net::testing::TlsStream> s) {
  std::string data;
  boost::system::error_code ec;
  size_t n = co_await asio::async_read_until(*s, asio::dynamic_buffer(data), "\r\n\r\n",
                                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  {
    std::lock_guard lock(st->mu);
    st->heads.push_back(data.substr(0, n));
  }
  std::string reply = "HTTP/1.1 200 Connection established\r\n\r\nFP-EARLY" + data.substr(n);
  co_await asio::async_write(*s, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
  co_await net::testing::TlsEcho(s);
}

// --- the fixture ------------------------------------------------------------------------------------------

struct Response {
  int status = 0;
  net::Headers headers;
  std::string body;
};

Response ParseAnswer(const std::string& text) {
  Response r;
  size_t end = net::FindHeadEnd(text);
  if (end == std::string::npos) return r;
  auto head = net::ParseResponseHead(text.substr(0, end));
  if (!head) return r;
  r.status = head->status;
  r.headers = head->headers;
  r.body = text.substr(end);
  return r;
}

config::Config MakeConfig(std::string forward_proxy, std::string fail_mode = "closed",
                          bool developer_tools = false) {
  config::Config c;
  c.ForwardProxy = std::move(forward_proxy);
  c.Key = std::string(kKey);
  c.Hosts = {"api.example.com", "*.ai.example"};
  c.FailMode = std::move(fail_mode);
  c.DeveloperTools = developer_tools;
  auto ok = c.Validate();
  EXPECT_TRUE(ok) << ok.error().text();
  return c;
}

// An address nothing listens on.
std::string ClosedAddress(net::Executor ex) {
  auto ln = net::Listener::Listen(ex, "127.0.0.1:0");
  std::string addr = ln->Addr();
  ln->Close();
  Eventually([&] { return !net::TryDialBlocking(Ctx::Background(), addr, 1s); });
  return addr;
}

class ProxyIo : public ::testing::Test {
 protected:
  void SetUp() override {
    auto target = net::Listener::Listen(ex(), "127.0.0.1:0");
    ASSERT_TRUE(target);
    target_addr_ = target->Addr();
    target_ln_.emplace(*target);
    net::Spawn(ex(), TargetAccept(*target));
  }

  void TearDown() override {
    base_.Cancel();  // ends the tunnels still open
    if (http_) {
      auto stop = net::SpawnFuture(ex(), http_->Shutdown(2s));
      Wait(stop);
    }
    target_ln_->Close();
    // No task may run on after this: they log into the capture and call back into the fixture.
    pool_.Stop();
    pool_.Join();
  }

  net::Executor ex() { return pool_.executor(); }

  // Starts the proxy on the HTTP server; direct connections all go to the test's destination (or to a
  // closed port when direct_down) and are recorded.
  void Start(config::Config cfg) {
    proxy_ = Server::New(std::move(cfg), logs_.logger(), std::string(kVersion));
    proxy_->ProbeInterval = 50ms;
    proxy_->BreakerWindow = 2s;
    proxy_->DialDirect = [this](Ctx ctx, std::string target) {
      {
        std::lock_guard lock(mu_);
        dialed_.push_back(target);
      }
      return net::Dial(std::move(ctx), direct_down_ ? closed_addr_ : target_addr_, 2s);
    };
    proxy_->OnTunnel = [this](const std::string& host) {
      std::lock_guard lock(mu_);
      tunnels_.push_back(host);
    };
    proxy_->OnAppBlocked = [this](const AppBlocked& b) {
      std::lock_guard lock(mu_);
      blocked_.push_back(b);
    };
    http_ = std::make_unique<net::Server>(ex(), proxy_, net::ServerOptions{.base = base_});
    auto addr = http_->Listen("127.0.0.1:0");
    ASSERT_TRUE(addr);
    addr_ = *addr;
    served_ = net::SpawnFuture(ex(), http_->Serve());
  }

  std::string Connect(TestClient& c, std::string_view target, std::string_view early = "") {
    EXPECT_TRUE(c.connected());
    EXPECT_TRUE(c.Write("CONNECT " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(target) +
                        "\r\n\r\n" + std::string(early)));
    return c.ReadUntil("\r\n\r\n");
  }

  // A CONNECT that the proxy refuses: the whole answer.
  Response Refused(std::string_view target) {
    TestClient c(addr_);
    EXPECT_TRUE(
        c.Write("CONNECT " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(target) + "\r\n\r\n"));
    bool eof = false;
    Response r = ParseAnswer(c.ReadToEnd(&eof));
    EXPECT_TRUE(eof);
    return r;
  }

  Response Get(std::string_view request) {
    TestClient c(addr_);
    EXPECT_TRUE(c.Write(request));
    bool eof = false;
    return ParseAnswer(c.ReadToEnd(&eof));
  }

  std::vector<std::string> Dialed() {
    std::lock_guard lock(mu_);
    return dialed_;
  }
  std::vector<std::string> Tunnels() {
    std::lock_guard lock(mu_);
    return tunnels_;
  }
  std::vector<AppBlocked> Blocked() {
    std::lock_guard lock(mu_);
    return blocked_;
  }

  net::IoPool pool_{2};
  Ctx base_ = Ctx::WithCancel(Ctx::Background());
  LogCapture logs_;
  std::shared_ptr<Server> proxy_;
  std::unique_ptr<net::Server> http_;
  std::string addr_;
  std::future<Status> served_;
  std::string target_addr_;
  std::optional<net::Listener> target_ln_;
  std::atomic<bool> direct_down_{false};
  std::string closed_addr_;
  std::mutex mu_;
  std::vector<std::string> dialed_;
  std::vector<std::string> tunnels_;
  std::vector<AppBlocked> blocked_;
};

TEST_F(ProxyIo, SteeredConnectIsChainedWithTheDeviceKeyAndCarriesEarlyBytesBothWays) {
  FakeForwardProxy fp(ex());
  Start(MakeConfig("http://" + fp.addr()));
  TestClient c(addr_);
  // Upper case and a trailing dot: steered like the normalized name, and chained to it.
  EXPECT_EQ(Connect(c, "API.Example.COM.:443", "CLIENT-EARLY"), kEstablished);
  EXPECT_EQ(c.ReadN(8), "FP-EARLY");
  EXPECT_EQ(c.ReadN(12), "CLIENT-EARLY");
  ASSERT_TRUE(c.Write("ping"));
  EXPECT_EQ(c.ReadN(4), "ping");

  ASSERT_EQ(fp.st->Heads().size(), 1u);
  EXPECT_EQ(fp.st->Heads()[0], ConnectRequest("api.example.com:443", kKey, kVersion));
  EXPECT_EQ(
      fp.st->Heads()[0],
      "CONNECT api.example.com:443 HTTP/1.1\r\nHost: api.example.com:443\r\nProxy-Authorization: Basic " +
          Base64Encode("at_test-key:") + "\r\nUser-Agent: ambertide-agent/9.9.9\r\n\r\n");
  EXPECT_EQ(Tunnels(), std::vector<std::string>{"api.example.com"});

  // The client's end of stream reaches the forward proxy as a clean end; then the tunnel is over.
  c.ShutdownWrite();
  EXPECT_TRUE(Eventually([&] { return fp.st->clean_ends.load() == 1; }));
  bool eof = false;
  c.ReadToEnd(&eof);
  EXPECT_TRUE(eof);
  EXPECT_EQ(fp.st->Received(), "CLIENT-EARLYping");

  ASSERT_TRUE(logs_.WaitFor("tunnel_closed"));
  auto closed = logs_.Events("tunnel_closed")[0];
  EXPECT_EQ(LogCapture::Keys(closed),
            (std::vector<std::string>{"time", "level", "msg", "host", "bytes_out", "bytes_in", "ms"}));
  EXPECT_EQ(closed.at("host").as_string(), "api.example.com");
  EXPECT_EQ(closed.at("bytes_out").as_int64(), 16);
  EXPECT_EQ(closed.at("bytes_in").as_int64(), 24);
  EXPECT_TRUE(Dialed().empty());
}

TEST_F(ProxyIo, RefusalsOfTheForwardProxyAreRelayed) {
  FakeForwardProxy fp(ex());
  Start(MakeConfig("http://" + fp.addr()));

  fp.st->mode = Fp::kRejectKey;
  Response key = Refused("api.example.com:443");
  EXPECT_EQ(key.status, 403);
  EXPECT_EQ(key.headers.Get("X-Ambertide-Agent"), "device_key_rejected");
  EXPECT_EQ(key.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(key.headers.Get("Retry-After"), "7");
  EXPECT_EQ(key.headers.Get("Connection"), "close");
  EXPECT_EQ(key.body, R"({"code":"invalid_device_key"})");

  fp.st->mode = Fp::kBlocked;
  Response blocked = Refused("chat.ai.example:443");
  EXPECT_EQ(blocked.status, 403);
  EXPECT_FALSE(blocked.headers.Has("X-Ambertide-Agent"));
  EXPECT_EQ(blocked.body, kBlockedBody);
  ASSERT_EQ(Blocked().size(), 1u);
  EXPECT_EQ(Blocked()[0].App, "Chat GPT");
  EXPECT_EQ(Blocked()[0].AppKey, "chatgpt");
  EXPECT_EQ(Blocked()[0].Alternative, "Copilot");

  fp.st->mode = Fp::kBlockedInvisible;
  EXPECT_EQ(Refused("api.example.com:443").status, 403);
  EXPECT_EQ(Blocked().size(), 1u);

  fp.st->mode = Fp::kRateLimited;
  Response limited = Refused("api.example.com:443");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.headers.Get("Retry-After"), "30");
  EXPECT_EQ(limited.body, "slow down");

  auto refused = logs_.Events("forward_proxy_refused");
  ASSERT_EQ(refused.size(), 4u);
  EXPECT_EQ(LogCapture::Keys(refused[0]),
            (std::vector<std::string>{"time", "level", "msg", "host", "status"}));
  EXPECT_EQ(refused[0].at("status").as_int64(), 407);
  EXPECT_EQ(refused[1].at("host").as_string(), "chat.ai.example");
  // A refusal is an answer: the forward proxy is reachable.
  EXPECT_FALSE(proxy_->breaker().IsOpen());
  EXPECT_TRUE(logs_.Events("forward_proxy_breaker_open").empty());
  EXPECT_TRUE(Tunnels().empty());
}

TEST_F(ProxyIo, UnusableAnswersFailClosedAndTheBreakerOpensOnce) {
  FakeForwardProxy fp(ex());
  Start(MakeConfig("http://" + fp.addr()));
  for (Fp mode : {Fp::kGarbage, Fp::kCloseEarly}) {
    fp.st->mode = mode;
    Response r = Refused("api.example.com:443");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/problem+json");
    EXPECT_EQ(r.body, ProblemJSON(502, "forward_proxy_unreachable",
                                  "Ambertide is unreachable; AI traffic is blocked until it is back"));
  }
  auto unreachable = logs_.Events("forward_proxy_unreachable");
  ASSERT_EQ(unreachable.size(), 2u);
  EXPECT_EQ(LogCapture::Keys(unreachable[0]),
            (std::vector<std::string>{"time", "level", "msg", "host", "fail_mode", "error"}));
  EXPECT_EQ(unreachable[0].at("level").as_string(), "WARN");
  EXPECT_EQ(unreachable[0].at("fail_mode").as_string(), "closed");
  EXPECT_EQ(unreachable[0].at("error").as_string(), "malformed HTTP response \"garbage\"");
  auto opened = logs_.Events("forward_proxy_breaker_open");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].at("error").as_string(), "malformed HTTP response \"garbage\"");
}

TEST_F(ProxyIo, UnreachableForwardProxyOpensTheBreakerUntilAProbeSucceeds) {
  std::string fp_addr = ClosedAddress(ex());
  Start(MakeConfig("http://" + fp_addr));

  Response first = Refused("api.example.com:443");
  EXPECT_EQ(first.status, 502);
  EXPECT_EQ(first.body, ProblemJSON(502, "forward_proxy_unreachable",
                                    "Ambertide is unreachable; AI traffic is blocked until it is back"));
  ASSERT_EQ(logs_.Events("forward_proxy_breaker_open").size(), 1u);
  EXPECT_EQ(logs_.Events("forward_proxy_breaker_open")[0].at("error").as_string(),
            "dial tcp " + fp_addr + ": connect: connection refused");

  // While open, requests are refused without another attempt and without another "open".
  EXPECT_EQ(Refused("api.example.com:443").status, 502);
  auto unreachable = logs_.Events("forward_proxy_unreachable");
  ASSERT_EQ(unreachable.size(), 2u);
  EXPECT_EQ(unreachable[1].at("error").as_string(), kErrBreakerOpen.text);
  EXPECT_EQ(logs_.Events("forward_proxy_breaker_open").size(), 1u);

  // The forward proxy comes back on its address; the probe closes the breaker and chaining resumes.
  FakeForwardProxy fp(ex(), fp_addr);
  ASSERT_TRUE(logs_.WaitFor("forward_proxy_breaker_closed"));
  EXPECT_EQ(LogCapture::Keys(logs_.Events("forward_proxy_breaker_closed")[0]),
            (std::vector<std::string>{"time", "level", "msg", "ms"}));
  EXPECT_TRUE(fp.st->Heads().empty());  // the probe sends no CONNECT
  TestClient c(addr_);
  EXPECT_EQ(Connect(c, "api.example.com:443"), kEstablished);
  EXPECT_EQ(c.ReadN(8), "FP-EARLY");
}

TEST_F(ProxyIo, FailOpenDialsTheTargetDirectly) {
  std::string fp_addr = ClosedAddress(ex());
  closed_addr_ = ClosedAddress(ex());
  Start(MakeConfig("http://" + fp_addr, "open"));
  TestClient c(addr_);
  EXPECT_EQ(Connect(c, "api.example.com:443"), kEstablished);
  EXPECT_EQ(c.ReadN(6), "DIRECT");
  EXPECT_EQ(Dialed(), std::vector<std::string>{"api.example.com:443"});
  EXPECT_EQ(Tunnels(), std::vector<std::string>{"api.example.com"});
  auto unreachable = logs_.Events("forward_proxy_unreachable");
  ASSERT_EQ(unreachable.size(), 1u);
  EXPECT_EQ(unreachable[0].at("fail_mode").as_string(), "open");

  direct_down_ = true;
  Response r = Refused("api.example.com:443");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, ProblemJSON(502, "target_unreachable", "neither Ambertide nor the target is reachable"));
}

TEST_F(ProxyIo, ACaptivePortalPauseMakesClosedModeOpen) {
  std::string fp_addr = ClosedAddress(ex());
  Start(MakeConfig("http://" + fp_addr, "closed"));
  proxy_->FailOpenNow = [] { return true; };
  TestClient c(addr_);
  EXPECT_EQ(Connect(c, "api.example.com:443"), kEstablished);
  EXPECT_EQ(c.ReadN(6), "DIRECT");
  ASSERT_EQ(logs_.Events("forward_proxy_unreachable").size(), 1u);
  EXPECT_EQ(logs_.Events("forward_proxy_unreachable")[0].at("fail_mode").as_string(), "open");
}

TEST_F(ProxyIo, PausedAndTrustedNetworksGoDirect) {
  FakeForwardProxy fp(ex());
  closed_addr_ = ClosedAddress(ex());
  Start(MakeConfig("http://" + fp.addr()));
  std::atomic<bool> paused{true};
  std::atomic<bool> trusted{false};
  std::atomic<int> direct_failed{0};
  proxy_->Paused = [&] { return paused.load(); };
  proxy_->Trusted = [&] { return trusted.load(); };
  proxy_->OnDirectFail = [&] { ++direct_failed; };

  {
    TestClient c(addr_);
    EXPECT_EQ(Connect(c, "api.example.com:443"), kEstablished);
    EXPECT_EQ(c.ReadN(6), "DIRECT");
  }
  EXPECT_TRUE(Tunnels().empty());  // paused tunnels are not reported
  EXPECT_TRUE(fp.st->Heads().empty());

  paused = false;
  trusted = true;
  {
    TestClient c(addr_);
    EXPECT_EQ(Connect(c, "api.example.com:443"), kEstablished);
    EXPECT_EQ(c.ReadN(6), "DIRECT");
  }
  EXPECT_EQ(Tunnels(), std::vector<std::string>{"api.example.com"});
  ASSERT_EQ(logs_.Events("trusted_network_direct").size(), 1u);
  EXPECT_EQ(logs_.Events("trusted_network_direct")[0].at("level").as_string(), "DEBUG");

  // A trusted network whose direct dial fails falls back to the forward proxy.
  direct_down_ = true;
  {
    TestClient c(addr_);
    EXPECT_EQ(Connect(c, "api.example.com:443"), kEstablished);
    EXPECT_EQ(c.ReadN(8), "FP-EARLY");
  }
  EXPECT_EQ(direct_failed.load(), 1);
  auto failed = logs_.Events("trusted_network_direct_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(LogCapture::Keys(failed[0]), (std::vector<std::string>{"time", "level", "msg", "host", "error"}));
  EXPECT_EQ(fp.st->Heads().size(), 1u);
}

TEST_F(ProxyIo, TlsForwardProxyIsVerifiedAndResumed) {
  auto st = std::make_shared<FpState>();
  net::testing::TlsTestServer tls_fp(ex(), {"127.0.0.1"}, [st](std::shared_ptr<net::testing::TlsStream> s) {
    return TlsFpSession(st, std::move(s));
  });
  auto pool = net::CertPool::FromPEM(tls_fp.cert_pem());
  ASSERT_TRUE(pool);
  Start(MakeConfig("https://" + tls_fp.addr()));
  proxy_->TLSConfig = net::TlsConfig{.roots = *pool};
  for (int i = 0; i < 2; ++i) {
    TestClient c(addr_);
    EXPECT_EQ(Connect(c, "api.example.com:443", "EARLY"), kEstablished);
    EXPECT_EQ(c.ReadN(13), "FP-EARLYEARLY");
    ASSERT_TRUE(c.Write("over tls"));
    EXPECT_EQ(c.ReadN(8), "over tls");
  }
  EXPECT_EQ(tls_fp.handshakes(), 2);
  EXPECT_EQ(tls_fp.resumed(), 1);
  EXPECT_EQ(proxy_->sessions()->size(), 1u);
  ASSERT_EQ(st->Heads().size(), 2u);
  EXPECT_EQ(st->Heads()[0], ConnectRequest("api.example.com:443", kKey, kVersion));
}

TEST_F(ProxyIo, TlsForwardProxyWithAnUnknownCertificateFailsClosed) {
  auto st = std::make_shared<FpState>();
  net::testing::TlsTestServer tls_fp(ex(), {"127.0.0.1"}, [st](std::shared_ptr<net::testing::TlsStream> s) {
    return TlsFpSession(st, std::move(s));
  });
  // No template: the machine's roots, which do not know the forward proxy's certificate.
  Start(MakeConfig("https://" + tls_fp.addr()));
  EXPECT_EQ(Refused("api.example.com:443").status, 502);
  auto unreachable = logs_.Events("forward_proxy_unreachable");
  ASSERT_EQ(unreachable.size(), 1u);
  EXPECT_NE(std::string(unreachable[0].at("error").as_string()).find("certificate verify failed"),
            std::string::npos);
  EXPECT_TRUE(st->Heads().empty());
}

TEST_F(ProxyIo, AnUpstreamProxyCarriesTheChain) {
  FakeForwardProxy fp(ex());
  auto up_st = std::make_shared<UpState>();
  auto up = net::Listener::Listen(ex(), "127.0.0.1:0");
  ASSERT_TRUE(up);
  net::Spawn(ex(), UpAccept(up_st, *up));
  Start(MakeConfig("http://" + fp.addr()));

  InstallUpstream(*proxy_, "http://proxy.corp", "", logs_.logger());
  ASSERT_EQ(logs_.Events("upstream_proxy").size(), 1u);
  EXPECT_EQ(logs_.Events("upstream_proxy")[0].at("level").as_string(), "ERROR");
  EXPECT_EQ(logs_.Events("upstream_proxy")[0].at("error").as_string(), "must be http://host:port");
  EXPECT_FALSE(proxy_->Upstream);

  InstallUpstream(*proxy_, "", "http://user:p%40ss@" + up->Addr(), logs_.logger());
  ASSERT_EQ(logs_.Events("upstream_proxy").size(), 2u);
  EXPECT_EQ(logs_.Events("upstream_proxy")[1].at("host").as_string(), up->Addr());
  {
    TestClient c(addr_);
    EXPECT_EQ(Connect(c, "api.example.com:443", "X"), kEstablished);
    EXPECT_EQ(c.ReadN(9), "FP-EARLYX");
  }
  {
    std::lock_guard lock(up_st->mu);
    ASSERT_EQ(up_st->heads.size(), 1u);
    EXPECT_EQ(up_st->heads[0], "CONNECT " + fp.addr() + " HTTP/1.1\r\nHost: " + fp.addr() +
                                   "\r\nProxy-Authorization: Basic " + Base64Encode("user:p@ss") +
                                   "\r\n\r\n");
  }

  // The forward proxy's answer arrived together with the upstream proxy's: it is read from the buffer.
  up_st->mode = Up::kAnswerForForwardProxy;
  {
    TestClient c(addr_);
    EXPECT_EQ(Connect(c, "api.example.com:443"), kEstablished);
    EXPECT_EQ(c.ReadN(8), "UP-EARLY");
    ASSERT_TRUE(c.Write("echo"));
    EXPECT_EQ(c.ReadN(4), "echo");
  }

  up_st->mode = Up::kReject;
  EXPECT_EQ(Refused("api.example.com:443").status, 502);
  auto unreachable = logs_.Events("forward_proxy_unreachable");
  ASSERT_EQ(unreachable.size(), 1u);
  EXPECT_EQ(unreachable[0].at("error").as_string(), "upstream proxy answered 407");
  up->Close();
}

TEST_F(ProxyIo, RequestsToTheAgentItself) {
  FakeForwardProxy fp(ex());
  config::Config cfg = MakeConfig("http://" + fp.addr(), "open");
  std::string pac = pac::Render(cfg);
  Start(cfg);
  proxy_->Status = [] {
    HealthFields f;
    f["ca_trusted"] = nullptr;
    f["system_proxy"] = "applied";
    return f;
  };

  std::string port = addr_.substr(addr_.rfind(':') + 1);
  Response p = Get("GET /proxy.pac HTTP/1.1\r\nHost: localhost:" + port + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.headers.Get("Content-Type"), "application/x-ns-proxy-autoconfig");
  EXPECT_EQ(p.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(p.body, pac);

  Response lan =
      Get("GET /proxy.pac HTTP/1.1\r\nHost: 192.168.1.20:" + port + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(lan.status, 403);
  EXPECT_EQ(lan.body, ProblemJSON(403, "loopback_only", "unexpected Host"));

  Response post =
      Get("POST /proxy.pac HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(post.status, 404);
  EXPECT_EQ(post.body, "404 page not found\n");

  Response health = Get("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(health.body,
            "{\"ca_trusted\":null,\"fail_mode\":\"open\",\"forward_proxy\":\"" + fp.addr() +
                "\",\"status\":\"ok\",\"steered_hosts\":2,\"system_proxy\":\"applied\",\"version\":"
                "\"9.9.9\"}\n");

  Response plain =
      Get("GET http://API.example.com/v1 HTTP/1.1\r\nHost: api.example.com\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(plain.status, 403);
  EXPECT_EQ(plain.body,
            ProblemJSON(403, "plain_http_refused", "only HTTPS (CONNECT) to AI hosts is proxied"));
  auto refused = logs_.Events("refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(LogCapture::Keys(refused[0]),
            (std::vector<std::string>{"time", "level", "msg", "reason", "host"}));
  EXPECT_EQ(refused[0].at("reason").as_string(), "plain_http");
  EXPECT_EQ(refused[0].at("host").as_string(), "api.example.com");

  Response port80 = Refused("api.example.com:80");
  EXPECT_EQ(port80.status, 403);
  EXPECT_EQ(port80.body, ProblemJSON(403, "destination_not_steered", "the agent only proxies AI hosts"));
  refused = logs_.Events("refused");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(LogCapture::Keys(refused[1]),
            (std::vector<std::string>{"time", "level", "msg", "reason", "host", "port"}));
  EXPECT_EQ(refused[1].at("reason").as_string(), "not_steered");
  EXPECT_EQ(refused[1].at("port").as_int64(), 80);

  for (std::string_view bad : {"api.example.com", "api.example.com:https"}) {
    Response r = Refused(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, ProblemJSON(400, "bad_connect_target", "CONNECT needs host:port"));
  }
  EXPECT_TRUE(fp.st->Heads().empty());
}

TEST_F(ProxyIo, DeveloperToolsPassNonSteeredTargetsThroughQuietly) {
  FakeForwardProxy fp(ex());
  Start(MakeConfig("http://" + fp.addr(), "closed", /*developer_tools=*/true));
  {
    TestClient c(addr_);
    EXPECT_EQ(Connect(c, "Registry.Example.org:80"), kEstablished);
    EXPECT_EQ(c.ReadN(6), "DIRECT");
    ASSERT_TRUE(c.Write("x"));
    EXPECT_EQ(c.ReadN(1), "x");
  }
  EXPECT_EQ(Dialed(), std::vector<std::string>{"registry.example.org:80"});
  EXPECT_TRUE(Tunnels().empty());
  EXPECT_TRUE(fp.st->Heads().empty());
  EXPECT_TRUE(logs_.Events("tunnel_closed").empty());
  EXPECT_TRUE(logs_.Events("refused").empty());
}

TEST_F(ProxyIo, AClientThatLeavesWhileTheChainWaitsDoesNotTripTheBreaker) {
  FakeForwardProxy fp(ex());
  fp.st->mode = Fp::kHang;
  Start(MakeConfig("http://" + fp.addr()));
  {
    TestClient c(addr_);
    ASSERT_TRUE(c.Write("CONNECT api.example.com:443 HTTP/1.1\r\nHost: api.example.com:443\r\n\r\n"));
    ASSERT_TRUE(Eventually([&] { return fp.st->Heads().size() == 1; }));
  }
  // The client's departure ends the exchange with the forward proxy.
  ASSERT_TRUE(Eventually([&] { return fp.st->hangs_ended.load() == 1; }));
  ASSERT_TRUE(logs_.WaitFor("forward_proxy_unreachable"));
  EXPECT_TRUE(logs_.Events("forward_proxy_breaker_open").empty());
  EXPECT_FALSE(proxy_->breaker().IsOpen());
}

TEST_F(ProxyIo, ManyFailedRequestsLeaveNoDescriptorBehind) {
  if (net::testing::OpenDescriptors() < 0) GTEST_SKIP() << "no descriptor count on this system";
  FakeForwardProxy fp(ex());
  Start(MakeConfig("http://" + fp.addr()));
  proxy_->BreakerWindow = 0ms;  // the breaker never stays open: every failure is a fresh attempt
  proxy_->ProbeInterval = 1ms;
  {
    TestClient warm(addr_);
    EXPECT_EQ(Connect(warm, "api.example.com:443"), kEstablished);
  }
  // Everything of the first tunnel is gone once it is logged closed and the forward proxy's side has ended.
  auto settled = [&](size_t tunnels) {
    return logs_.Events("tunnel_closed").size() == tunnels && http_->ConnectionCount() == 0 &&
           !proxy_->breaker().probing() && fp.st->active.load() == 0;
  };
  ASSERT_TRUE(Eventually([&] { return settled(1); }));
  const int baseline = net::testing::OpenDescriptors();

  for (int i = 0; i < 20; ++i) {
    fp.st->mode = Fp::kGarbage;
    EXPECT_EQ(Refused("api.example.com:443").status, 502);
    fp.st->mode = Fp::kCloseEarly;
    EXPECT_EQ(Refused("api.example.com:443").status, 502);
    fp.st->mode = Fp::kRejectKey;
    EXPECT_EQ(Refused("api.example.com:443").status, 403);
    EXPECT_EQ(Refused("api.example.com").status, 400);
    fp.st->mode = Fp::kTunnel;
    TestClient c(addr_);
    EXPECT_EQ(Connect(c, "api.example.com:443"), kEstablished);
    c.Close();  // the client leaves in the middle of the tunnel
  }
  EXPECT_TRUE(Eventually([&] { return settled(21) && net::testing::OpenDescriptors() == baseline; }, 10s))
      << "descriptors: " << net::testing::OpenDescriptors() << " baseline " << baseline;
}

}  // namespace
}  // namespace ambertide::proxy
