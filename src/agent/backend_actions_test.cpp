#include <gtest/gtest.h>

#include <atomic>

#include "agent/backend.h"
#include "securedir/test_dir.h"

namespace ambertide::agent {
namespace {

using namespace std::chrono_literals;

class FakeHttp : public net::HttpClient {
 public:
  Result<net::HttpAnswer> Do(const Ctx&, const net::HttpRequest& req) override {
    ++calls;
    last = req;
    return answer;
  }
  std::atomic<int> calls{0};
  net::HttpRequest last;
  net::HttpAnswer answer{.status = 200, .body = R"({"apps":[]})"};
};

std::shared_ptr<const config::Config> Managed(bool managed) {
  config::Config c;
  c.ForwardProxy = "http://127.0.0.1:9";
  c.Key = "at_key";
  if (managed) c.Server = "https://platform.example/t/";
  EXPECT_TRUE(c.Validate());
  return std::make_shared<const config::Config>(std::move(c));
}

struct Fixture {
  TestDir dir;
  SystemTime clock = *ParseRFC3339("2026-12-15T10:00:00Z");
  std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
  std::shared_ptr<const config::Config> cfg = Managed(true);
  AgentBackendDeps Deps() {
    return {.cfg = [this] { return cfg; },
            .ca_path = dir.path() / "org-ca.pem",
            .http = http,
            .now = [this] { return clock; }};
  }
};

TEST(BackendActions, ActivityIsCachedPerSinceForAMinute) {
  Fixture f;
  AgentBackend b(f.Deps());
  SystemTime since = *ParseRFC3339("2026-12-15T00:00:00Z");
  auto body = b.Activity(Ctx::Background(), since);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(*body, R"({"apps":[]})");
  EXPECT_EQ(f.http->last.url, "https://platform.example/t/agent/v1/activity?since=2026-12-15T00%3A00%3A00Z");
  EXPECT_EQ(f.http->last.headers.at(0).value, "Bearer at_key");
  f.clock += 30s;
  ASSERT_TRUE(b.Activity(Ctx::Background(), since));
  EXPECT_EQ(f.http->calls.load(), 1);
  ASSERT_TRUE(b.Activity(Ctx::Background(), since + 1h));
  EXPECT_EQ(f.http->calls.load(), 2);
  f.clock += 61s;
  ASSERT_TRUE(b.Activity(Ctx::Background(), since + 1h));
  EXPECT_EQ(f.http->calls.load(), 3);
}

TEST(BackendActions, ActivityRefusesBadAnswers) {
  struct Case {
    net::HttpAnswer answer;
    std::string want;
  } cases[] = {
      {{.status = 200, .body = "<html>login</html>"}, "activity: platform answered 200"},
      {{.status = 500, .body = "{}"}, "activity: platform answered 500"},
      {{.status = 200, .body = std::string(AgentBackend::kActivityLimit, ' ')}, "activity: platform answered 200"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.http->answer = c.answer;
    AgentBackend b(f.Deps());
    auto body = b.Activity(Ctx::Background(), f.clock);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().text(), c.want);
  }
}

TEST(BackendActions, UnmanagedAgentRefusesWithNotManaged) {
  Fixture f;
  f.cfg = Managed(false);
  AgentBackend b(f.Deps());
  auto activity = b.Activity(Ctx::Background(), f.clock);
  ASSERT_FALSE(activity);
  EXPECT_TRUE(Is(activity.error(), localapi::kErrNotManaged));
  auto sync = b.SyncPolicy(Ctx::Background());
  ASSERT_FALSE(sync);
  EXPECT_TRUE(Is(sync.error(), localapi::kErrNotManaged));
  auto update = b.CheckUpdate(Ctx::Background());
  ASSERT_FALSE(update);
  EXPECT_TRUE(Is(update.error(), localapi::kErrNotManaged));
  EXPECT_EQ(f.http->calls.load(), 0);
}

TEST(BackendActions, TrustCaNeedsTheFileAndForgetsTheCachedAnswer) {
  Fixture f;
  int installs = 0, forgets = 0;
  auto deps = f.Deps();
  deps.trust_ca = [&installs] {
    ++installs;
    return Ok();
  };
  deps.forget_trust = [&forgets] { ++forgets; };
  AgentBackend b(deps);
  auto missing = b.TrustCA(Ctx::Background());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), localapi::kErrNotManaged));
  EXPECT_EQ(installs, 0);
  f.dir.Write("org-ca.pem", "pem");
  EXPECT_TRUE(b.TrustCA(Ctx::Background()));
  EXPECT_EQ(installs, 1);
  EXPECT_EQ(forgets, 1);
}

TEST(BackendActions, CheckUpdateSignalsWithoutWaiting) {
  Fixture f;
  int signals = 0;
  auto deps = f.Deps();
  deps.check_update = [&signals] { ++signals; };
  AgentBackend b(deps);
  EXPECT_TRUE(b.CheckUpdate(Ctx::Background()));
  EXPECT_EQ(signals, 1);
}

TEST(BackendActions, NotificationFilterWithoutPolicyAllowsEverything) {
  Fixture f;
  AgentBackend b(f.Deps());
  for (const char* kind : {"masked", "blocked", "warn", "notice", "other"}) EXPECT_TRUE(b.notifyAllowed(kind));
}

TEST(BackendActions, EnrollSignInIsRefusedOnAnEnrolledAgent) {
  Fixture f;
  AgentBackend b(f.Deps());
  auto st = b.EnrollSignIn(Ctx::Background(), {.access_token = "t"});
  ASSERT_FALSE(st);
  EXPECT_EQ(localapi::RefusedCode(st.error()), "already_enrolled");
}

}  // namespace
}  // namespace ambertide::agent
