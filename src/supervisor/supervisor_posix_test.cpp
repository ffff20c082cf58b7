// The supervisor with real child processes (small shell scripts) that announce the address of an HTTP
// server run by the test, so that relaying, the PAC cache, the fallback and the restarts can be watched
// from both sides.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "net/io.h"
#include "net/server.h"
#include "net/testing/test_peers.h"
#include "securedir/test_dir.h"
#include "supervisor/pac_cache.h"
#include "supervisor/supervisor.h"

namespace ambertide::supervisor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using net::testing::TestClient;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::string_view kPac = "function FindProxyForURL(url, host) {\r\n  return \"DIRECT\";\r\n}\n";
constexpr std::string_view kRestartingResponse =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Connection: close\r\n"
    "X-Ambertide-Agent: agent_restarting\r\n"
    "Content-Type: application/problem+json\r\n";

// JSON lines the supervisor logs, kept for the test.
class LogCapture {
 public:
  Logger logger() {
    return Logger([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  bool WaitFor(std::string_view needle, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return CountLocked(needle) > 0; });
  }
  int Count(std::string_view needle) {
    std::lock_guard lock(mu_);
    return CountLocked(needle);
  }
  std::string All() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }

 private:
  int CountLocked(std::string_view needle) const {
    int n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// What a child's private listener would be: serves the PAC (recording the Host it was asked with) and
// answers everything else with a line that shows who answered.
class ChildEndpoint {
 public:
  ChildEndpoint() {
    auto handler = std::make_shared<net::SyncFuncHandler>([this](net::ResponseWriter& w, net::Request& r) {
      w.Header().Set("Connection", "close");
      if (r.target == "/proxy.pac") {
        std::lock_guard lock(mu_);
        pac_hosts_.push_back(r.host);
        w.Header().Set("Content-Type", "application/x-ns-proxy-autoconfig");
        w.WriteHeader(200);
        w.Write(kPac);
        return;
      }
      w.WriteHeader(200);
      w.Write("the child answered " + r.method + " " + r.target);
    });
    server_ = std::make_unique<net::Server>(pool_.executor(), handler);
    addr_ = server_->Listen("127.0.0.1:0").value();
    serve_ = net::SpawnFuture(pool_.executor(), server_->Serve());
  }
  ~ChildEndpoint() {
    server_->Close();
    serve_.wait();
    server_.reset();
  }
  const std::string& addr() const { return addr_; }
  std::vector<std::string> pac_hosts() {
    std::lock_guard lock(mu_);
    return pac_hosts_;
  }

 private:
  net::IoPool pool_{1};
  std::unique_ptr<net::Server> server_;
  std::string addr_;
  std::future<Status> serve_;
  std::mutex mu_;
  std::vector<std::string> pac_hosts_;
};

std::string Get(const std::string& addr, std::string_view request) {
  TestClient c(addr);
  if (!c.connected()) return "<not connected>";
  c.Write(request);
  bool eof = false;
  return c.ReadToEnd(&eof, 10s);
}

std::string PacRequest(std::string_view host) {
  return "GET /proxy.pac HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n";
}
constexpr std::string_view kConnect =
    "CONNECT api.openai.com:443 HTTP/1.1\r\nHost: api.openai.com:443\r\n\r\n";

std::string Body(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sup_.Log = logs_.logger();
    sup_.CacheFile = dir_.path() / "Ambertide" / "pac-cache.pac";
    sup_.PollEvery = 200ms;
    sup_.Public = "127.0.0.1:0";
    ASSERT_TRUE(sup_.Listen());
    sup_.Public = sup_.Addr();
    sup_.Restore = [this] { restored_++; };
  }
  void TearDown() override {
    cancel_.Cancel();
    if (runner_.joinable()) runner_.join();
  }

  // The child: sh -c script, with $1 the public address, $2 the child endpoint, $3 the test's folder.
  void UseScript(std::string script) {
    sup_.Command = [this, script] {
      return platform::ChildCommand{"sh",
                                    {"-c", script, "sh", sup_.Public, child_.addr(), dir_.path().string()}};
    };
  }
  void Start() {
    runner_ = std::thread([this] { result_ = sup_.Run(cancel_); });
  }
  Status Stop() {
    cancel_.Cancel();
    runner_.join();
    return result_;
  }
  void Touch(std::string_view name) { std::ofstream(dir_.path() / std::string(name)) << "x"; }

  TestDir dir_;
  LogCapture logs_;
  ChildEndpoint child_;
  Supervisor sup_;
  Ctx cancel_ = Ctx::WithCancel(Ctx::Background());
  std::thread runner_;
  Status result_;
  std::atomic<int> restored_{0};
};

constexpr std::string_view kAnnounceThenCrashOnDemand = R"(
echo "ambertide-supervisor listen $1 $2"
echo "plain output"
echo "ambertide-supervisor hello there"
while [ ! -f "$3/crash" ]; do sleep 0.05; done
exit 3
)";

TEST_F(SupervisorTest, RelaysToTheChildAndKeepsTheLastPacAnsweringWhileItIsGone) {
  UseScript(std::string(kAnnounceThenCrashOnDemand));
  // The next start waits for the test.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Supervisor::Duration> waits;
  sup_.Wait = [&](const Ctx& ctx, Supervisor::Duration d) {
    auto reg = ctx.OnCancel([&] {
      std::lock_guard l(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    waits.push_back(d);
    cv.notify_all();
    cv.wait(lock, [&] { return ctx.Done(); });
    return true;
  };
  Start();

  ASSERT_TRUE(WaitUntil([&] { return LoadPacCache(sup_.CacheFile) == std::string(kPac); })) << logs_.All();
  EXPECT_THAT(child_.pac_hosts(), ::testing::Each(sup_.Public)) << "the child is asked for the public PAC";
  EXPECT_EQ(Body(Get(sup_.Public, "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n")),
            "the child answered GET /healthz");
  EXPECT_THAT(Body(Get(sup_.Public, kConnect)), "the child answered CONNECT api.openai.com:443");
  EXPECT_TRUE(logs_.WaitFor(R"("msg":"agent_stdout","line":"plain output")"));
  EXPECT_TRUE(logs_.WaitFor(R"("level":"WARN","msg":"agent_message_unknown","message":"hello there")"));

  Touch("crash");
  ASSERT_TRUE(logs_.WaitFor(R"("level":"WARN","msg":"agent_exited","code":3)")) << logs_.All();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !waits.empty(); }));
    EXPECT_THAT(waits, ElementsAre(1s));
  }
  // Nobody to relay to: the supervisor answers itself.
  for (std::string_view host : {"127.0.0.1", "localhost:3129", "[::1]"}) {
    std::string pac = Get(sup_.Public, PacRequest(host));
    EXPECT_THAT(pac, ::testing::StartsWith("HTTP/1.1 200 OK\r\n")) << host;
    EXPECT_THAT(pac, HasSubstr("Content-Type: application/x-ns-proxy-autoconfig\r\n"));
    EXPECT_THAT(pac, HasSubstr("Cache-Control: no-store\r\n"));
    EXPECT_EQ(Body(pac), kPac) << "byte for byte";
  }
  std::string refused = Get(sup_.Public, kConnect);
  EXPECT_THAT(refused, ::testing::StartsWith(kRestartingResponse));
  EXPECT_EQ(Body(refused),
            R"({"code":"agent_restarting","detail":"the Ambertide agent is restarting","status":503,)"
            R"("title":"Service Unavailable","type":"about:blank"})"
            "\n");
  EXPECT_EQ(restored_.load(), 0);

  ASSERT_TRUE(Stop());
  EXPECT_EQ(restored_.load(), 1);
  EXPECT_EQ(TestClient(sup_.Public).connected(), false) << "the public address is closed";
}

// A child of the list "$3/codes" exits with the code of its line (one line per start).
constexpr std::string_view kExitInTurn = R"(
n=$(cat "$3/n" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "$3/n"
exit $(sed -n "${n}p" "$3/codes")
)";

TEST_F(SupervisorTest, RestartsAtOnceOnRequestAndOtherwiseAfterAGrowingDelay) {
  UseScript(std::string(kExitInTurn));
  std::ofstream(dir_.path() / "codes") << "1\n1\n75\n1\n1\n1\n";
  // The third start fails: its program is missing.
  int starts = 0;
  auto command = sup_.Command;
  sup_.Command = [&, command] {
    return ++starts == 3 ? platform::ChildCommand{"/nonexistent/ambertide-agent", {}} : command();
  };
  // How long each child ran, by the clock the supervisor reads at each child's start and end.
  const std::vector<Supervisor::Duration> ran = {1s, 1s, 1s, 1s, 61s, 1s, 1s};
  auto now = Supervisor::Clock::time_point{};
  int now_calls = 0;
  sup_.Now = [&] {
    int i = now_calls++;
    if (i % 2 == 1) now += ran.at(static_cast<size_t>(i / 2));
    return now;
  };
  std::vector<Supervisor::Duration> waits;
  sup_.Wait = [&](const Ctx&, Supervisor::Duration d) {
    waits.push_back(d);
    if (waits.size() == 7) cancel_.Cancel();
    return cancel_.Done();
  };
  // Each end is told before the wait that follows it; a start failure has no exit code.
  std::vector<std::optional<int>> ended;
  sup_.ChildEnded = [&](std::optional<int> code) {
    ended.push_back(code);
    EXPECT_EQ(waits.size() + 1, ended.size());
  };
  ASSERT_TRUE(sup_.Run(cancel_));
  // crash, crash, start failure, restart request, crash after a long run, crash, crash.
  EXPECT_THAT(waits, ElementsAre(1s, 2s, 4s, 0s, 8s, 1s, 2s));
  EXPECT_THAT(ended, ElementsAre(1, 1, std::nullopt, 75, 1, 1, 1));
  EXPECT_EQ(logs_.Count(R"("msg":"agent_exited","code":1)"), 5);
  EXPECT_EQ(logs_.Count(R"("level":"INFO","msg":"agent_restart_requested")"), 1);
  EXPECT_EQ(
      logs_.Count(R"("level":"ERROR","msg":"agent_start","error":"start /nonexistent/ambertide-agent: )"), 1);
  EXPECT_EQ(restored_.load(), 1);
}

TEST_F(SupervisorTest, AnotherPublicAddressStopsTheChildAndEndsWithoutRestoring) {
  UseScript(R"(
echo "ambertide-supervisor listen 127.0.0.1:3999 $2"
cat >/dev/null
echo stopped > "$3/stopped"
)");
  auto result = sup_.Run(cancel_);
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), kErrPublicMismatch));
  EXPECT_EQ(result.error().text(), "supervisor: the agent listens for another public address");
  EXPECT_EQ(restored_.load(), 0);
  EXPECT_TRUE(fs::exists(dir_.path() / "stopped")) << "the child's input was closed and it stopped in order";
  EXPECT_EQ(logs_.Count(R"("level":"WARN","msg":"agent_public_mismatch","supervisor":")" + sup_.Public +
                        R"(","agent":"127.0.0.1:3999")"),
            1)
      << logs_.All();
  EXPECT_EQ(logs_.Count("agent_exited"), 0);
}

TEST_F(SupervisorTest, StoppingClosesTheChildsInputAndRestoresOnlyAfterTheChildEnded) {
  UseScript(R"(
echo "ambertide-supervisor listen $1 $2"
cat >/dev/null
sleep 0.3
echo stopped > "$3/stopped"
)");
  bool child_gone_first = false;
  sup_.Restore = [&] {
    child_gone_first = fs::exists(dir_.path() / "stopped");
    restored_++;
  };
  Start();
  ASSERT_TRUE(WaitUntil([&] { return LoadPacCache(sup_.CacheFile).has_value(); })) << logs_.All();
  ASSERT_TRUE(Stop());
  EXPECT_EQ(restored_.load(), 1);
  EXPECT_TRUE(child_gone_first);
  EXPECT_EQ(logs_.Count("agent_stop_timeout"), 0);
}

TEST_F(SupervisorTest, AChildThatIgnoresItsInputIsKilledAfterTheStopTimeout) {
  UseScript(R"(echo "ambertide-supervisor listen $1 $2"; trap "" TERM; exec sleep 60)");
  sup_.StopTimeout = 300ms;
  Start();
  ASSERT_TRUE(WaitUntil([&] { return LoadPacCache(sup_.CacheFile).has_value(); })) << logs_.All();
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  EXPECT_EQ(logs_.Count(R"("level":"WARN","msg":"agent_stop_timeout")"), 1) << logs_.All();
  EXPECT_EQ(restored_.load(), 1);
}

TEST_F(SupervisorTest, IdleForgetsTheChildAndThePacAndOffLoopbackAddressesAreIgnored) {
  UseScript(R"(
echo "ambertide-supervisor listen $1 10.0.0.1:5"
echo "ambertide-supervisor listen $1 $2"
while [ ! -f "$3/idle" ]; do sleep 0.05; done
echo "ambertide-supervisor idle"
cat >/dev/null
)");
  Start();
  ASSERT_TRUE(WaitUntil([&] { return LoadPacCache(sup_.CacheFile).has_value(); })) << logs_.All();
  EXPECT_EQ(logs_.Count(R"("level":"ERROR","msg":"agent_bound_off_loopback","addr":"10.0.0.1:5")"), 1);
  Touch("idle");
  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(sup_.CacheFile); })) << logs_.All();
  std::string pac = Get(sup_.Public, PacRequest("localhost"));
  EXPECT_THAT(pac, ::testing::StartsWith("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_EQ(Body(pac), "404 page not found\n");
  EXPECT_THAT(Get(sup_.Public, kConnect), ::testing::StartsWith(kRestartingResponse));
  ASSERT_TRUE(Stop());
}

TEST_F(SupervisorTest, APacCachedByAnEarlierRunAnswersBeforeAnyChildAnnounced) {
  ASSERT_TRUE(WritePacCache(sup_.CacheFile, "cached by the last run"));
  UseScript("cat >/dev/null");
  Start();
  EXPECT_EQ(Body(Get(sup_.Public, PacRequest("127.0.0.1:3129"))), "cached by the last run");
  EXPECT_THAT(Get(sup_.Public, PacRequest("example.com")), ::testing::StartsWith(kRestartingResponse))
      << "only a loopback Host gets the PAC";
  ASSERT_TRUE(Stop());
}

// An IPv4 address of this machine that is not loopback, if it has one.
std::optional<std::string> NonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf) != nullptr) found = buf;
  }
  freeifaddrs(list);
  return found;
}

TEST(SupervisorPeerTest, OnlyLoopbackPeersAreRelayed) {
  auto ip = NonLoopbackAddress();
  if (!ip) GTEST_SKIP() << "this machine has no address off loopback";
  TestDir dir;
  ChildEndpoint child;
  Supervisor sup;
  sup.CacheFile = dir.path() / "pac-cache.pac";
  sup.Public = "0.0.0.0:0";
  ASSERT_TRUE(sup.Listen());
  sup.Public = sup.Addr();
  sup.Command = [&] {
    return platform::ChildCommand{"sh",
                                  {"-c", R"(echo "ambertide-supervisor listen $1 $2"; cat >/dev/null)", "sh",
                                   sup.Public, child.addr()}};
  };
  Ctx cancel = Ctx::WithCancel(Ctx::Background());
  std::thread runner([&] { (void)sup.Run(cancel); });
  const std::string port = sup.Public.substr(sup.Public.rfind(':') + 1);
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_TRUE(WaitUntil(
      [&] { return Body(Get("127.0.0.1:" + port, request)) == "the child answered GET /healthz"; }));
  std::string refused = Get(*ip + ":" + port, request);
  EXPECT_THAT(refused, ::testing::StartsWith("HTTP/1.1 403 Forbidden\r\n"));
  EXPECT_THAT(Body(refused), HasSubstr(R"("code":"loopback_only")"));
  cancel.Cancel();
  runner.join();
}

TEST(SupervisorListenTest, AnAddressInUseIsAnError) {
  Supervisor first;
  first.Public = "127.0.0.1:0";
  ASSERT_TRUE(first.Listen());
  Supervisor second;
  second.Public = first.Addr();
  auto st = second.Listen();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "listen tcp " + first.Addr() + ": bind: address already in use");
}

}  // namespace
}  // namespace ambertide::supervisor
