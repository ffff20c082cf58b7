#include "agent/strict_gate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "net/testing/test_peers.h"
#include "sysproxy/manager.h"

namespace ambertide::agent {
namespace {

using namespace std::chrono_literals;
using net::testing::TestClient;

// A system proxy that records what it was told.
struct FakeProxy : sysproxy::Manager {
  struct Log {
    std::mutex mu;
    std::vector<std::string> calls;
    bool fail_apply = false;
    bool unsupported = false;
    void Add(std::string c) {
      std::lock_guard lock(mu);
      calls.push_back(std::move(c));
    }
    std::vector<std::string> Calls() {
      std::lock_guard lock(mu);
      return calls;
    }
  };
  explicit FakeProxy(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  Result<bool> Applied(std::string_view) override { return true; }
  Status Apply(std::string_view pac) override {
    if (log_->unsupported) return Fail(sysproxy::kErrUnsupported);
    if (log_->fail_apply) return Fail("registry is read-only");
    log_->Add("apply " + std::string(pac));
    return Ok();
  }
  Status Restore() override {
    log_->Add("restore");
    return Ok();
  }
  std::shared_ptr<Log> log_;
};

struct Fixture {
  net::IoPool pool{1};
  std::shared_ptr<FakeProxy::Log> proxy = std::make_shared<FakeProxy::Log>();
  std::mutex mu;
  std::vector<std::string> announced, refused, lines;

  StrictState::Deps Deps(bool supervised) {
    return StrictState::Deps{
        .ex = pool.executor(),
        .listen = "127.0.0.1:3129",
        .sup = Supervision{.supervised = supervised,
                           .bind = "127.0.0.1:0",
                           .announce =
                               [this](std::string_view l) {
                                 std::lock_guard lock(mu);
                                 announced.emplace_back(l);
                               }},
        .new_sys = [this] { return std::make_unique<ObservedManager>(std::make_unique<FakeProxy>(proxy)); },
        .on_refuse =
            [this](const std::string& host) {
              std::lock_guard lock(mu);
              refused.push_back(host);
            },
        .log = Logger([this](std::string_view l) {
          std::lock_guard lock(mu);
          lines.emplace_back(l);
        }),
    };
  }
  int Logged(std::string_view needle) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
  // The address the supervised gate announced.
  std::string Addr() {
    std::lock_guard lock(mu);
    if (announced.empty()) return "";
    return announced[0].substr(announced[0].rfind(' ') + 1);
  }
};

std::string Request(const std::string& addr, std::string_view req) {
  TestClient c(addr);
  if (!c.connected()) return "<not connected>";
  c.Write(req);
  return c.ReadUntil("\r\n\r\n");
}

managed::Settings Strict(bool on) {
  return managed::Settings{.Server = "https://platform.example",
                           .StrictEnforcement = on,
                           .AuthIssuer = "https://id.example/realm"};
}

TEST(StrictState, BlocksAiHostsUntilTurnedOffAndTellsTheSupervisor) {
  Fixture f;
  StrictState state(f.Deps(true));
  state.apply(Strict(false));
  EXPECT_FALSE(state.blocked());
  EXPECT_TRUE(f.proxy->Calls().empty());

  state.apply(Strict(true));
  ASSERT_TRUE(state.blocked());
  std::string addr = f.Addr();
  ASSERT_FALSE(addr.empty());
  EXPECT_THAT(f.announced, ::testing::ElementsAre("ambertide-supervisor listen 127.0.0.1:3129 " + addr));
  EXPECT_THAT(f.proxy->Calls(), ::testing::ElementsAre("apply http://127.0.0.1:3129/proxy.pac"));
  EXPECT_EQ(f.Logged(R"("msg":"strict_enforcement_on","listen":"127.0.0.1:3129")"), 1);

  for (int i = 0; i < 3; ++i) {
    std::string head = Request(addr, "CONNECT chatgpt.com:443 HTTP/1.1\r\nHost: chatgpt.com:443\r\n\r\n");
    EXPECT_THAT(head, ::testing::StartsWith("HTTP/1.1 403"));
    EXPECT_THAT(head, ::testing::HasSubstr("X-Ambertide-Agent: sign_in_required"));
  }
  // The platform's host is kept direct: not blocked, and not proxied either.
  std::string platform =
      Request(addr, "CONNECT platform.example:443 HTTP/1.1\r\nHost: platform.example:443\r\n\r\n");
  EXPECT_THAT(platform, ::testing::StartsWith("HTTP/1.1 403"));
  EXPECT_THAT(platform, ::testing::Not(::testing::HasSubstr("sign_in_required")));
  // Three refusals within a minute: one record.
  EXPECT_THAT(f.refused, ::testing::ElementsAre("chatgpt.com"));
  EXPECT_EQ(f.Logged(R"("msg":"refused")"), 1);

  // Applying the same settings again changes nothing.
  state.apply(Strict(true));
  EXPECT_EQ(f.proxy->Calls().size(), 1u);

  state.apply(Strict(false));
  EXPECT_FALSE(state.blocked());
  EXPECT_THAT(f.proxy->Calls(), ::testing::ElementsAre("apply http://127.0.0.1:3129/proxy.pac", "restore"));
  EXPECT_EQ(f.announced.back(), "ambertide-supervisor idle");
  EXPECT_EQ(f.Logged("strict_enforcement_off"), 1);
  EXPECT_EQ(Request(addr, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), "<not connected>");
}

TEST(StrictState, StopRestoresOnlyWhenNotSupervised) {
  for (bool supervised : {false, true}) {
    SCOPED_TRACE(supervised);
    Fixture f;
    auto deps = f.Deps(supervised);
    // Unsupervised the gate listens on the listen address itself: a free one here.
    deps.listen = "127.0.0.1:0";
    StrictState state(deps);
    state.apply(Strict(true));
    ASSERT_TRUE(state.blocked());
    state.stop();
    EXPECT_FALSE(state.blocked());
    EXPECT_EQ(f.proxy->Calls().size(), supervised ? 1u : 2u);
    EXPECT_EQ(f.announced.size(), supervised ? 1u : 0u) << "no idle line at a stop";
  }
}

TEST(StrictState, AFailedStartIsLoggedOnceAndNothingIsBlocked) {
  Fixture f;
  f.proxy->unsupported = true;
  StrictState state(f.Deps(true));
  state.apply(Strict(true));
  state.apply(Strict(true));
  EXPECT_FALSE(state.blocked());
  EXPECT_EQ(f.Logged(R"("level":"WARN","msg":"strict_enforcement")"), 1);
  f.proxy->unsupported = false;
  f.proxy->fail_apply = true;
  state.apply(Strict(true));
  EXPECT_EQ(f.Logged(R"("msg":"strict_enforcement")"), 1) << "not logged again until a start succeeds";
  f.proxy->fail_apply = false;
  state.apply(Strict(true));
  EXPECT_TRUE(state.blocked());
}

TEST(StrictGate, HandOffKeepsTheSocketAndServesTheNewHandler) {
  Fixture f;
  StrictState state(f.Deps(true));
  state.apply(Strict(true));
  std::string addr = f.Addr();
  auto gate = state.take();
  ASSERT_TRUE(gate);
  EXPECT_FALSE(gate->handOff("127.0.0.1:4000", nullptr)) << "only for the gate's own address";

  // A client connected before the hand-over is served by whichever handler is in place per request.
  TestClient early(addr);
  ASSERT_TRUE(early.connected());
  auto next = std::make_shared<net::SyncFuncHandler>([](net::ResponseWriter& w, net::Request&) {
    w.WriteHeader(200);
    w.Write("steering");
  });
  auto handed = gate->handOff("127.0.0.1:3129", next);
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->addr, addr);
  ASSERT_TRUE(handed->sys);
  EXPECT_FALSE(gate->handOff("127.0.0.1:3129", next)) << "only once";
  early.Write("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_THAT(early.ReadUntil("steering"), ::testing::HasSubstr("200"));
  EXPECT_THAT(Request(addr, "GET /y HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
              ::testing::StartsWith("HTTP/1.1 200"));

  // Ending a handed-over gate does nothing: the socket stays, the proxy is not restored.
  gate->end(Logger(), true);
  EXPECT_THAT(Request(addr, "GET /z HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
              ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_EQ(f.proxy->Calls().size(), 1u);
  EXPECT_EQ(f.Logged("strict_enforcement_off"), 0);

  auto shutdown = [](net::Server* s) -> net::asio::awaitable<Status> { co_return co_await s->Shutdown(1s); };
  (void)net::SpawnFuture(f.pool.executor(), shutdown(handed->server.get())).get();
  (void)handed->served.get();
  handed->server.reset();
}

}  // namespace
}  // namespace ambertide::agent
