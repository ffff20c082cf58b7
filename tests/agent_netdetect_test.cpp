// The network detectors of an enrolled agent against the devcloud's network face: on the organization's
// network (an address of this machine in the policy's trusted networks, and TLS to a steered host that
// verifies against the organization CA) steered CONNECTs are dialled directly and the status says so; an
// interception by another CA is not believed; behind a captive portal the status points at the portal and
// the policy's pause lets the closed fail mode connect directly until the portal is gone; other network
// clients found in the registry get their own status row.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/time.h"
#include "harness/agent.h"
#include "harness/echo_server.h"
#include "harness/files.h"
#include "localapi/client.h"
#include "platform/registry.h"

namespace ambertide::harness {
namespace {

namespace fs = std::filesystem;
using platform::RegistryValue;
using platform::RegKey;

std::string Str(const boost::json::value* v) {
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

class AgentNetDetectTest : public AgentTest {
 protected:
  void SetUp() override {
    if (AgentProgram().empty()) GTEST_SKIP() << "the agent is not part of this build";
    AgentTest::SetUp();
    if (HasFatalFailure()) return;
    auto enroll = cloud_->Control("GET", "/control/enroll");
    ASSERT_TRUE(enroll && enroll->is_object());
    org_ca_ = Str(enroll->as_object().if_contains("ca_certificate_pem"));
    ASSERT_THAT(org_ca_, ::testing::HasSubstr("-----BEGIN CERTIFICATE-----"));
  }

  // An enrolled agent directory whose policy (primed into the cache, so it is in force from the start)
  // has these members.
  AgentRun EnrolledRun(const std::string& name, boost::json::object policy, boost::json::array ports) {
    EXPECT_TRUE(cloud_->MergePolicy(json::Write(policy)));
    AgentRun run;
    run.name = name;
    run.dir = dir_ / name;
    run.machine_root = dir_ / (name + "-machine");
    fs::create_directories(run.dir);
    fs::create_directories(run.machine_root);
    EXPECT_TRUE(WriteText(run.dir / "device.key", std::string(kTestKey) + "\n"));
    EXPECT_TRUE(WriteText(run.dir / "org-ca.pem", org_ca_));
    auto public_key = cloud_->PolicyPublicKey();
    EXPECT_TRUE(public_key);
    run.config = BaseConfig();
    run.config.erase("key");
    run.config["key_file"] = (run.dir / "device.key").string();
    run.config["device_id"] = std::string(kTestDeviceId);
    run.config["server"] = cloud_->api_url();
    run.config["policy_public_key"] = public_key ? *public_key : "";
    run.config["ports"] = std::move(ports);
    auto r = HttpCall(cloud_->api_port(), "GET", "/agent/v1/policy", "",
                      {{"Authorization", "Bearer " + std::string(kTestKey)}});
    EXPECT_TRUE(r && r->status == 200);
    EXPECT_TRUE(WriteText(run.dir / "policy.json", r ? r->body : ""));
    return run;
  }

  Result<localapi::Status> StatusOf(const AgentRun& run) {
    localapi::Status st;
    std::string pipe = (run.machine_root / "pipes" / "ambertide-agent").string();
    auto called = localapi::Call(Ctx::WithTimeout(Ctx::Background(), 15s), pipe, {.op = "status"}, &st);
    if (!called) return std::unexpected(called.error());
    return st;
  }

  static std::optional<localapi::Check> Find(const localapi::Status& st, std::string_view id) {
    for (const auto& c : st.checks) {
      if (c.id == id) return c;
    }
    return std::nullopt;
  }

  Status Network(std::string_view body) {
    auto r = cloud_->Control("POST", "/control/network", body);
    return r ? Ok() : Status(Fail(r.error()));
  }

  int64_t Tunnels() {
    auto stats = cloud_->Stats();
    EXPECT_TRUE(stats);
    return stats ? stats->at("proxy").at("tunnels_opened").as_int64() : -1;
  }

  std::string org_ca_;
};

TEST_F(AgentNetDetectTest, OnTheOrganizationsNetworkSteeredConnectsGoDirectUntilTheInterceptionIsNotItsOwn) {
  auto address = NonLoopbackAddress();
  if (!address) GTEST_SKIP() << "this machine has no address besides loopback";
  const std::string network = *address + "/32";
  const uint16_t port = cloud_->network_port();
  // The steered host "localhost" on the network face's port: where the organization's inspection answers.
  AgentRun run =
      EnrolledRun("agent",
                  {{"hosts", boost::json::array{"localhost", "*.ai.example"}},
                   {"trusted_networks", boost::json::array{"10.255.0.0/16", "not a prefix", network}}},
                  boost::json::array{port});
  Agent* agent = StartAgent(run);
  ASSERT_NE(agent, nullptr);
  ChildProcess& p = agent->process();
  ASSERT_TRUE(p.WaitForLog("trusted_network_joined",
                           {{"level", "INFO"}, {"network", boost::json::string(network)}}, 15s))
      << p.Transcript();
  ASSERT_TRUE(p.WaitForLog("local_api_listening", {}, 10s));

  auto st = StatusOf(run);
  ASSERT_TRUE(st) << st.error().text();
  auto cloud = Find(*st, "cloud");
  ASSERT_TRUE(cloud);
  EXPECT_EQ(cloud->state + "/" + cloud->detail, "info/via_network");
  auto row = Find(*st, "network");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state + "/" + row->detail + "/" + row->network, "info/trusted/" + network);
  EXPECT_TRUE(row->since.has_value());
  auto seen = cloud_->Control("GET", "/control/network");
  ASSERT_TRUE(seen);
  EXPECT_EQ(Str(seen->as_object().if_contains("last_server_name")), "localhost");

  // Dialled directly: the forward proxy never sees it.
  const std::string target = "localhost:" + std::to_string(port);
  auto t = ConnectThrough(agent->port(), target);
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_EQ(t->response.status, 200) << t->response.body;
  ASSERT_TRUE(
      t->conn.WriteAll("GET /direct HTTP/1.1\r\nHost: inspected.example\r\nConnection: close\r\n\r\n"));
  auto answer = t->conn.ReadToEnd();
  ASSERT_TRUE(answer);
  EXPECT_THAT(*answer, ::testing::HasSubstr("orgnet inspected.example GET /direct"));
  EXPECT_EQ(Tunnels(), 0);

  // Another CA intercepts now; a failed direct dial drops the verdict, and the next check probes again.
  ASSERT_TRUE(Network(R"({"inspect":"foreign"})"));
  ASSERT_TRUE(cloud_->Fault(R"({"face":"network","down":true})"));
  auto failed = ConnectThrough(agent->port(), target);
  ASSERT_TRUE(failed) << failed.error().text();
  EXPECT_NE(failed->response.status, 200);
  EXPECT_TRUE(p.WaitForLog("trusted_network_direct_failed", {{"level", "WARN"}, {"host", "localhost"}}, 5s));
  EXPECT_EQ(Tunnels(), 0) << "the forward proxy could not reach the target either";
  ASSERT_TRUE(cloud_->Fault(R"({"face":"network","down":false})"));
  ASSERT_TRUE(p.WaitForLog("trusted_network_unverified",
                           {{"level", "WARN"}, {"network", boost::json::string(network)}}, 15s))
      << p.Transcript();

  st = StatusOf(run);
  ASSERT_TRUE(st) << st.error().text();
  row = Find(*st, "network");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state + "/" + row->detail + "/" + row->network, "ok/unverified/" + network);
  cloud = Find(*st, "cloud");
  ASSERT_TRUE(cloud);
  EXPECT_EQ(cloud->state, "ok") << cloud->detail;

  // Chained through the forward proxy again.
  auto chained = ConnectThrough(agent->port(), target);
  ASSERT_TRUE(chained) << chained.error().text();
  ASSERT_EQ(chained->response.status, 200) << chained->response.body;
  chained->conn.Close();
  auto stats = cloud_->StatsWhen(
      [](const boost::json::object& s) { return s.at("proxy").at("tunnels_opened").as_int64() == 1; });
  EXPECT_TRUE(stats);
}

TEST_F(AgentNetDetectTest, BehindACaptivePortalTheClosedFailModePausesUntilThePortalIsGone) {
  EchoServer echo;
  const std::string probe =
      "http://127.0.0.1:" + std::to_string(cloud_->network_port()) + "/hotspot-detect.html";
  AgentRun run = EnrolledRun("agent",
                             {{"hosts", boost::json::array{"127.0.0.1", "*.ai.example"}},
                              {"fail_mode", "closed"},
                              {"captive_portal_pause_minutes", 10}},
                             boost::json::array{443, echo.port()});
  auto registry = platform::OpenFileRegistry(run.machine_root);
  RegKey managed{.path = "SOFTWARE\\Policies\\Ambertide\\Agent"};
  ASSERT_TRUE(registry->Set(managed, "CaptivePortalProbeURL", RegistryValue::Sz(probe)));
  // Other network clients: both services of one client are one row entry.
  for (const char* service : {"ZSATunnel", "ZSAService", "PanGPS"}) {
    ASSERT_TRUE(registry->Set({.path = std::string("SYSTEM\\CurrentControlSet\\Services\\") + service},
                              "Start", RegistryValue::Dword(2)));
  }
  ASSERT_TRUE(Network(R"({"captive":"redirect"})"));
  ASSERT_TRUE(cloud_->Fault(R"({"down":true})"));

  SystemTime before = std::chrono::system_clock::now();
  Agent* agent = StartAgent(run);
  ASSERT_NE(agent, nullptr);
  ChildProcess& p = agent->process();
  ASSERT_TRUE(p.WaitForLog("captive_portal", {{"level", "WARN"}, {"portal_host", "127.0.0.1"}}, 15s))
      << p.Transcript();
  ASSERT_TRUE(p.WaitForLog("local_api_listening", {}, 10s));

  auto st = StatusOf(run);
  ASSERT_TRUE(st) << st.error().text();
  const std::string portal = "http://127.0.0.1:" + std::to_string(cloud_->network_port()) + "/portal/login";
  EXPECT_EQ(st->portal, portal);
  ASSERT_TRUE(st->portal_paused_until.has_value());
  EXPECT_GE(*st->portal_paused_until, before + std::chrono::minutes(10));
  EXPECT_LE(*st->portal_paused_until, std::chrono::system_clock::now() + std::chrono::minutes(10));
  auto cloud = Find(*st, "cloud");
  ASSERT_TRUE(cloud);
  EXPECT_EQ(cloud->state + "/" + cloud->detail + "/" + cloud->fix, "fail/captive_portal/open_portal");
  EXPECT_FALSE(Find(*st, "network")) << "no trusted networks configured: no row";
  auto others = Find(*st, "other_clients");
  ASSERT_TRUE(others);
  EXPECT_EQ(others->state + "/" + others->detail, "info/Palo Alto GlobalProtect; Zscaler Client Connector");

  // The pause: closed behaves as open, so the steered target is dialled directly.
  const std::string target = "127.0.0.1:" + std::to_string(echo.port());
  auto t = ConnectThrough(agent->port(), target);
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_EQ(t->response.status, 200) << t->response.body;
  ASSERT_TRUE(t->conn.WriteAll("ping"));
  auto got = t->conn.ReadExactly(4);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "ping");
  EXPECT_TRUE(p.WaitForLog("forward_proxy_unreachable", {{"host", "127.0.0.1"}, {"fail_mode", "open"}}, 5s));

  // Signed in to the portal: the internet is open, the forward proxy still away, and closed is closed.
  ASSERT_TRUE(Network(R"({"captive":"none"})"));
  ASSERT_TRUE(p.WaitForLog("captive_portal_gone", {{"level", "INFO"}}, 15s)) << p.Transcript();
  auto refused = ConnectThrough(agent->port(), target);
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_EQ(refused->response.status, 502);
  EXPECT_EQ(refused->response.body,
            ProblemBody("forward_proxy_unreachable",
                        "Ambertide is unreachable; AI traffic is blocked until it is back", 502));
  st = StatusOf(run);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->portal, "");
  EXPECT_FALSE(st->portal_paused_until.has_value());
  ASSERT_TRUE(cloud_->Fault(R"({"down":false})"));
}

}  // namespace
}  // namespace ambertide::harness
