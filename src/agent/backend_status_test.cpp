#include <gtest/gtest.h>

#include <atomic>

#include "agent/backend.h"
#include "catrust/testing/test_certs.h"
#include "securedir/test_dir.h"

namespace ambertide::agent {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const config::Config> MakeConfig(std::string server) {
  config::Config c;
  c.ForwardProxy = "http://127.0.0.1:9";
  c.Key = "at_test";
  c.Server = std::move(server);
  c.Hosts = {"b.example", "*.a.example"};
  EXPECT_TRUE(c.Validate());
  return std::make_shared<const config::Config>(std::move(c));
}

struct Fixture {
  TestDir dir;
  SystemTime clock = *ParseRFC3339("2026-12-15T10:00:00Z");
  std::atomic<int> probes{0};
  std::optional<int64_t> probe_answer = 37;
  std::shared_ptr<const config::Config> cfg;

  AgentBackendDeps Deps() {
    return AgentBackendDeps{
        .started = clock,
        .cfg = [this] { return cfg; },
        .ca_path = dir.path() / "org-ca.pem",
        .probe =
            [this](const Ctx&, const std::string& address) {
              EXPECT_EQ(address, "127.0.0.1:9");
              ++probes;
              return probe_answer;
            },
        .now = [this] { return clock; },
    };
  }
};

const localapi::Check* Find(const localapi::Status& st, std::string_view id) {
  for (const auto& c : st.checks) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

TEST(BackendStatus, UnmanagedAgentShowsNoPlatformMembers) {
  Fixture f;
  f.cfg = MakeConfig("");
  AgentBackend b(f.Deps());
  auto st = b.Status(Ctx::Background());
  EXPECT_FALSE(st.managed);
  EXPECT_TRUE(st.server.empty());
  EXPECT_FALSE(st.sign_in);
  EXPECT_FALSE(st.report_issue);
  EXPECT_FALSE(st.can_pause);
  EXPECT_TRUE(st.ca_path.empty());
  EXPECT_EQ(st.hosts, (std::vector<std::string>{"*.a.example", "b.example"}));
  EXPECT_EQ(st.steered_hosts, 2);
  std::vector<std::string> ids;
  for (const auto& c : st.checks) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"service", "system_proxy", "certificate", "cloud", "policy"}));
  EXPECT_EQ(Find(st, "policy")->detail, "not_managed");
  EXPECT_EQ(Find(st, "certificate")->detail, "none");
  EXPECT_EQ(Find(st, "system_proxy")->detail, "off");
  ASSERT_TRUE(st.end_user_messages);
}

TEST(BackendStatus, ManagedAgentShowsServerHostAndSignIn) {
  Fixture f;
  f.cfg = MakeConfig("https://platform.example:8443/base");
  auto deps = f.Deps();
  deps.sign_in = localapi::SignIn{.issuer = "https://idp.example"};
  auto user = deviceuser::Store::Open(f.dir.path());
  ASSERT_TRUE(user->Set("ana@example.com"));
  deps.user = user.get();
  AgentBackend b(std::move(deps));
  auto st = b.Status(Ctx::Background());
  EXPECT_TRUE(st.managed);
  EXPECT_EQ(st.server, "platform.example");
  ASSERT_TRUE(st.sign_in);
  EXPECT_EQ(st.sign_in->client_id, "ambertide-agent");
  EXPECT_EQ(st.user, "ana@example.com");
  EXPECT_TRUE(st.report_issue);
}

TEST(BackendStatus, CloudProbeIsCachedForThirtySeconds) {
  Fixture f;
  f.cfg = MakeConfig("");
  AgentBackend b(f.Deps());
  EXPECT_EQ(Find(b.Status(Ctx::Background()), "cloud")->detail, "37 ms");
  f.clock += 10s;
  f.probe_answer = std::nullopt;
  EXPECT_EQ(Find(b.Status(Ctx::Background()), "cloud")->detail, "37 ms");
  EXPECT_EQ(f.probes.load(), 1);
  f.clock += 20s;
  EXPECT_EQ(Find(b.Status(Ctx::Background()), "cloud")->detail, "unreachable");
  EXPECT_EQ(f.probes.load(), 2);
  // A failure is cached like a success.
  f.probe_answer = 5;
  f.clock += 1s;
  EXPECT_EQ(Find(b.Status(Ctx::Background()), "cloud")->detail, "unreachable");
}

TEST(BackendStatus, CaptivePortalAndTrustedNetwork) {
  Fixture f;
  f.cfg = MakeConfig("");
  f.probe_answer = std::nullopt;
  auto deps = f.Deps();
  deps.portal = [&f] { return PortalView{.portal = "http://portal.test/", .found_at = f.clock}; };
  AgentBackend b(deps);
  auto st = b.Status(Ctx::Background());
  EXPECT_EQ(Find(st, "cloud")->detail, "captive_portal");
  EXPECT_EQ(Find(st, "cloud")->fix, "open_portal");
  EXPECT_EQ(st.portal, "http://portal.test/");

  deps.network = [] { return NetworkInputs{.trusted = true, .state = "trusted", .network = "HQ"}; };
  AgentBackend on_network(deps);
  st = on_network.Status(Ctx::Background());
  EXPECT_EQ(Find(st, "cloud")->detail, "via_network");
  ASSERT_NE(Find(st, "network"), nullptr);
  EXPECT_EQ(Find(st, "network")->network, "HQ");
  EXPECT_EQ(st.checks.back().id, "network");
}

TEST(BackendStatus, CertificateFromTheCaFile) {
  Fixture f;
  f.cfg = MakeConfig("");
  auto ca = catrust::testing::MakeCert({.cn = "Org CA", .not_after_days = 29});
  f.dir.Write("org-ca.pem", ca.pem);
  std::optional<bool> trusted = true;
  auto deps = f.Deps();
  deps.ca_trusted = [&trusted] { return trusted; };
  deps.now = [] { return std::chrono::system_clock::now(); };
  AgentBackend b(deps);
  auto st = b.Status(Ctx::Background());
  EXPECT_EQ(Find(st, "certificate")->detail, "expiring");
  EXPECT_TRUE(Find(st, "certificate")->since);
  EXPECT_EQ(st.ca_path, (f.dir.path() / "org-ca.pem").string());
  trusted = false;
  EXPECT_EQ(Find(b.Status(Ctx::Background()), "certificate")->fix, "trust_ca");
}

TEST(BackendStatus, PauseAndDeveloperTools) {
  Fixture f;
  config::Config c = *MakeConfig("");
  c.DeveloperTools = true;
  f.cfg = std::make_shared<const config::Config>(c);
  auto deps = f.Deps();
  deps.pause = [&f] { return std::optional<PauseView>(PauseView{.until = f.clock + 1h, .reason = "demo"}); };
  deps.devenv_failed = [] { return true; };
  AgentBackend b(deps);
  auto st = b.Status(Ctx::Background());
  EXPECT_TRUE(st.paused);
  EXPECT_EQ(st.pause_reason, "demo");
  EXPECT_EQ(st.paused_until, f.clock + 1h);
  EXPECT_EQ(st.checks.back().id, "developer_tools");
  EXPECT_EQ(st.checks.back().detail, "env_failed");
}

TEST(BackendStatus, DiagnosticsLeaveTheMessagesOut) {
  Fixture f;
  f.cfg = MakeConfig("");
  AgentBackend b(f.Deps());
  auto diag = b.Diagnostics(Ctx::Background());
  ASSERT_TRUE(diag);
  EXPECT_TRUE(diag->starts_with(R"({"arch":"amd64","generated_at":"2026-12-15T10:00:00Z","listen":"127.0.0.1:3129",)"
                                R"("os":"windows","status":{)"))
      << *diag;
  EXPECT_EQ(diag->find("end_user_messages"), std::string::npos);
  EXPECT_TRUE(diag->ends_with(R"(,"steered_hosts":["*.a.example","b.example"]})")) << *diag;
}

}  // namespace
}  // namespace ambertide::agent

namespace ambertide::agent {
namespace {

// With an updater the status says so, and shows its last check only once there was one.
TEST(BackendStatus, UpdaterMembersFollowTheLastCheck) {
  struct Case {
    bool updater;
    std::optional<UpdateView> last;
    bool updates;
    bool checked;
    bool error;
  };
  SystemTime at = *ParseRFC3339("2026-12-15T09:30:00Z");
  const Case cases[] = {
      {false, std::nullopt, false, false, false},
      {true, UpdateView{}, true, false, false},
      {true, UpdateView{.checked = at, .failed = false}, true, true, false},
      {true, UpdateView{.checked = at, .failed = true}, true, true, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.cfg = MakeConfig("https://platform.example");
    AgentBackendDeps deps = f.Deps();
    if (c.updater) deps.update_checked = [v = *c.last] { return v; };
    AgentBackend b(std::move(deps));
    auto st = b.Status(Ctx::Background());
    EXPECT_EQ(st.updates, c.updates);
    EXPECT_EQ(st.update_checked.has_value(), c.checked);
    if (c.checked) {
      EXPECT_EQ(*st.update_checked, at);
    }
    EXPECT_EQ(st.update_error, c.error);
  }
}

}  // namespace
}  // namespace ambertide::agent
