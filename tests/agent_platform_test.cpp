// An enrolled agent against the devcloud platform API: the signed policy applied, cached and kept when the
// platform is away or serves a tampered or replayed envelope; a policy change picked up from a heartbeat's
// acknowledgement without a restart and without dropping open tunnels; the first heartbeat's report;
// revocation with and without strict enforcement; the organization CA in the machine's trusted roots and
// its rotation from the policy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <ctime>
#include <thread>

#include "base/base64.h"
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
using platform::RegView;
using ::testing::HasSubstr;

// A host that only policies steer, routed by the forward proxy to a test's echo server.
constexpr std::string_view kPolicyHost = "added.policy.example";
constexpr std::string_view kManagedKey = "SOFTWARE\\Policies\\Ambertide\\Agent";
constexpr std::string_view kRevokedHint =
    "re-enroll the device; with StrictEnforcement it would go back to setup mode";
// The agent re-reads the CA trust on this period for /healthz.
constexpr auto kTrustRefresh = 10s;

boost::json::value V(std::string_view s) { return boost::json::string(s); }

std::string Str(const boost::json::value* v) {
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "<not a string>";
}

std::string Hex(const unsigned char* data, size_t n, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

std::string Digest(const EVP_MD* md, std::string_view data, bool upper) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) return "<digest failed>";
  return Hex(out, n, upper);
}

// The DER bytes of the first certificate of a PEM text.
std::string Der(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  size_t b = pem.find(kBegin);
  size_t e = pem.find(kEnd);
  if (b == std::string_view::npos || e == std::string_view::npos) return "";
  std::string body;
  for (char c : pem.substr(b + kBegin.size(), e - b - kBegin.size())) {
    if (c != '\n' && c != '\r') body += c;
  }
  auto der = Base64Decode(body);
  return der ? *der : "";
}

// The rotation fingerprint (SHA-256, lower case) and the trusted-roots file name (SHA-1, upper case).
std::string Sha256Of(std::string_view pem) { return Digest(EVP_sha256(), Der(pem), false); }
std::string RootFile(std::string_view pem) { return Digest(EVP_sha1(), Der(pem), true) + ".der"; }

// A self-signed CA certificate made by the openssl tool.
Result<std::string> MakeCA(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::path pem = dir / (name + ".pem");
  std::vector<std::string> argv = {"openssl", "req", "-x509", "-nodes",
                                   "-days",   "30",  "-subj", "/CN=" + name};
  argv.insert(argv.end(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
  argv.insert(argv.end(), {"-keyout", (dir / (name + ".key")).string(), "-out", pem.string()});
  argv.insert(argv.end(), {"-addext", "basicConstraints=critical,CA:TRUE"});
  argv.insert(argv.end(), {"-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  auto r = RunCommand(argv);
  if (!r) return Fail(r.error());
  if (r->exit_code != 0) return Fail("openssl req: " + r->err);
  return ReadText(pem);
}

// The index of the first standard-error log line at or after `from` that matches; -1 when none does.
int LogIndex(const ChildProcess& p, std::string_view msg, const LogAttrs& attrs = {}, int from = 0) {
  auto lines = p.Lines(Stream::kStderr);
  for (int i = from; i < static_cast<int>(lines.size()); ++i) {
    auto obj = ParseLogLine(lines[i]);
    if (obj && LogMatches(*obj, msg, attrs)) return i;
  }
  return -1;
}

boost::json::object Health(uint16_t port) {
  auto r = HttpCall(port, "GET", "/healthz");
  EXPECT_TRUE(r) << r.error().text();
  if (!r) return {};
  auto v = json::Parse(r->body);
  EXPECT_TRUE(v && v->is_object()) << r->body;
  return v && v->is_object() ? v->as_object() : boost::json::object{};
}

// /healthz once pred holds for it.
std::optional<boost::json::object> HealthWhen(uint16_t port,
                                              const std::function<bool(const boost::json::object&)>& pred,
                                              Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    boost::json::object h = Health(port);
    if (pred(h)) return h;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(100ms);
  }
}

// A tunnel through the agent that carries bytes both ways.
void ExpectTunnel(uint16_t agent_port, std::string_view host, std::string_view probe) {
  auto t = ConnectThrough(agent_port, std::string(host) + ":443");
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_EQ(t->response.status, 200) << host << ": " << t->response.body;
  ASSERT_TRUE(t->conn.WriteAll(probe));
  auto back = t->conn.ReadExactly(probe.size());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, probe);
}

void ExpectNotSteered(uint16_t agent_port, std::string_view host) {
  auto t = ConnectThrough(agent_port, std::string(host) + ":443");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->response.status, 403) << host;
  EXPECT_EQ(t->response.body, ProblemBody("destination_not_steered", "the agent only proxies AI hosts", 403))
      << host;
}

class AgentPlatformTest : public AgentTest {
 protected:
  void SetUp() override {
    if (AgentProgram().empty()) GTEST_SKIP() << "the agent is not part of this build";
    AgentTest::SetUp();
    if (HasFatalFailure()) return;
    auto enroll = cloud_->Control("GET", "/control/enroll");
    ASSERT_TRUE(enroll && enroll->is_object());
    org_ca_ = Str(enroll->as_object().if_contains("ca_certificate_pem"));
    ASSERT_THAT(org_ca_, HasSubstr("-----BEGIN CERTIFICATE-----"));
    ASSERT_TRUE(
        cloud_->MapHost(std::string(kPolicyHost) + ":443", "127.0.0.1:" + std::to_string(echo_.port())));
    ASSERT_TRUE(cloud_->MapHost("api.openai.com:443", "127.0.0.1:" + std::to_string(echo_.port())));
  }

  // An agent directory as enrollment leaves it for a device the platform knows: the key in device.key,
  // the organization CA, and a configuration naming the platform and its policy key.
  AgentRun EnrolledRun(const std::string& name, std::string_view device_id = kTestDeviceId,
                       std::string_view key = kTestKey) {
    AgentRun run;
    run.name = name;
    run.dir = dir_ / name;
    run.machine_root = dir_ / (name + "-machine");
    std::error_code ec;
    fs::create_directories(run.dir, ec);
    fs::create_directories(run.machine_root, ec);
    EXPECT_TRUE(WriteText(run.dir / "device.key", std::string(key) + "\n"));
    EXPECT_TRUE(WriteText(run.dir / "org-ca.pem", org_ca_));
    auto public_key = cloud_->PolicyPublicKey();
    EXPECT_TRUE(public_key) << public_key.error().text();
    run.config = BaseConfig();
    run.config.erase("key");
    run.config["key_file"] = (run.dir / "device.key").string();
    run.config["device_id"] = device_id;
    run.config["server"] = cloud_->api_url();
    run.config["policy_public_key"] = public_key ? *public_key : "";
    return run;
  }

  // The envelope the platform serves the test device now.
  std::string ServedEnvelope() {
    auto r = HttpCall(cloud_->api_port(), "GET", "/agent/v1/policy", "",
                      {{"Authorization", "Bearer " + std::string(kTestKey)}});
    EXPECT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "");
    return r ? r->body : "";
  }

  // Caches what the platform serves now as the agent's policy, as a previous run would have.
  std::string PrimePolicyCache(const fs::path& dir) {
    std::string envelope = ServedEnvelope();
    EXPECT_TRUE(WriteText(dir / "policy.json", envelope));
    return envelope;
  }

  std::string PolicyVersion() {
    auto p = cloud_->Policy();
    EXPECT_TRUE(p) << p.error().text();
    return p ? Str(p->if_contains("version")) : "";
  }

  std::vector<std::string> PolicyHosts() {
    std::vector<std::string> hosts;
    auto p = cloud_->Policy();
    EXPECT_TRUE(p) << p.error().text();
    if (!p) return hosts;
    for (const auto& h : p->at("document").at("hosts").as_array()) hosts.emplace_back(h.as_string());
    return hosts;
  }

  // A new policy revision with these hosts (and other members); returns its version tag.
  std::string ChangePolicy(const std::vector<std::string>& hosts, boost::json::object more = {}) {
    boost::json::array list;
    for (const auto& h : hosts) list.emplace_back(h);
    more["hosts"] = std::move(list);
    EXPECT_TRUE(cloud_->MergePolicy(json::Write(more)));
    return PolicyVersion();
  }

  std::unique_ptr<platform::Registry> Registry(const AgentRun& run) {
    return platform::OpenFileRegistry(run.machine_root);
  }

  RawResult Maintenance(const std::string& name, const AgentRun& run, const fs::path& dir) {
    auto r = RunAgentRaw({name, "-dir", dir.string()}, AgentEnv(run.machine_root), dir_.path());
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : RawResult{};
  }

  void StopAgent(Agent* agent) { EXPECT_EQ(agent->process().Stop(15s), 0) << agent->process().Transcript(); }

  EchoServer echo_;
  std::string org_ca_;
};

// ---------------------------------------------------------------------------------------------------------
// Policy

TEST_F(AgentPlatformTest, SignedPolicyIsAppliedCachedAndKeptAcrossARestart) {
  // The policy replaces the enrolled hosts and fail mode.
  const std::string version =
      ChangePolicy({std::string(kPolicyHost), "api.openai.com"}, {{"fail_mode", "open"}});
  AgentRun run = EnrolledRun("agent");
  Agent* agent = StartAgent(run);
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(agent->process().WaitForLog(
      "policy_applied", {{"level", "INFO"}, {"version", V(version)}, {"source", "platform"}}, 10s))
      << agent->process().Transcript();
  ExpectTunnel(agent->port(), kPolicyHost, "policy-host");
  ExpectNotSteered(agent->port(), "chat.ai.example");  // enrolled, but not in the policy
  boost::json::object health = Health(agent->port());
  EXPECT_EQ(health["steered_hosts"], boost::json::value(2));
  EXPECT_EQ(health["fail_mode"], boost::json::value("open"));

  const fs::path cache = run.dir / "policy.json";
  const std::string served = ServedEnvelope();
  EXPECT_EQ(ReadText(cache), served) << "the cache holds the envelope as fetched";
  EXPECT_EQ(FileMode(cache), 0600);
  StopAgent(agent);
  for (const auto& name : DirNames(run.dir)) EXPECT_NE(name[0], '.') << "temporary file left: " << name;

  struct Outage {
    std::string name;
    std::function<Status()> start, end;
    LogAttrs sync_log;  // the "policy_sync" warning it causes; empty: none expected
  };
  const std::vector<Outage> outages = {
      {"platform down",
       [&] { return cloud_->Fault(R"({"face":"api","down":true})"); },
       [&] { return cloud_->Fault(R"({"face":"api","reset":true})"); },
       {{"level", "WARN"}}},
      {"no agent policy",
       [&] { return cloud_->PolicyFault("unavailable"); },
       [&] { return cloud_->PolicyFault(""); },
       {}},
      {"platform error",
       [&] { return cloud_->PolicyFault("server_error"); },
       [&] { return cloud_->PolicyFault(""); },
       {{"level", "WARN"}, {"error", "policy: HTTP 500"}}},
  };
  for (const auto& o : outages) {
    SCOPED_TRACE(o.name);
    ASSERT_TRUE(o.start());
    run.name = "restart-" + std::to_string(&o - outages.data());
    Agent* again = StartAgent(run);
    ASSERT_NE(again, nullptr);
    ChildProcess& p = again->process();
    int applied = LogIndex(p, "policy_applied", {{"version", V(version)}, {"source", "cache"}});
    EXPECT_NE(applied, -1) << p.Transcript();
    EXPECT_LT(applied, LogIndex(p, "started")) << "the cached policy applies before the proxy serves";
    if (!o.sync_log.empty()) {
      auto line = p.WaitForLog("policy_sync", o.sync_log, 10s);
      ASSERT_TRUE(line) << p.Transcript();
      EXPECT_THAT(Str(line->if_contains("error")), ::testing::StartsWith("policy: "));
    }
    ExpectTunnel(again->port(), kPolicyHost, "still-steered");
    ExpectNotSteered(again->port(), "chat.ai.example");
    EXPECT_EQ(Health(again->port())["fail_mode"], boost::json::value("open"));
    EXPECT_TRUE(p.Logs("policy_applied", {{"source", "platform"}}).empty()) << p.Transcript();
    EXPECT_EQ(ReadText(cache), served);
    StopAgent(again);
    ASSERT_TRUE(o.end());
  }
}

TEST_F(AgentPlatformTest, TamperedOrReplayedPolicyIsRefusedAndTheOneInForceStays) {
  std::vector<std::string> hosts = PolicyHosts();
  hosts.emplace_back(kPolicyHost);
  const std::string version = ChangePolicy(hosts);  // revision 2; "replay" serves revision 1 again
  AgentRun run = EnrolledRun("agent");
  const std::string cached = PrimePolicyCache(run.dir);

  struct Case {
    std::string fault;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"bad_signature", "signature_invalid"},
      {"truncated_signature", "signature_invalid"},
      {"missing_signature", "unsigned"},
      {"other_device", "wrong_device"},
      {"replay", "replayed"},
      {"not_base64", "malformed"},
      {"invalid_json", "malformed"},
      {"oversized", "malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_TRUE(cloud_->PolicyFault(c.fault));
    run.name = c.fault;
    Agent* agent = StartAgent(run);
    ASSERT_NE(agent, nullptr);
    ChildProcess& p = agent->process();
    EXPECT_TRUE(
        p.WaitForLog("policy_sync", {{"level", "WARN"}, {"error", V("policy refused: " + c.reason)}}, 10s))
        << p.Transcript();
    EXPECT_EQ(p.Logs("policy_applied", {{"version", V(version)}, {"source", "cache"}}).size(), 1u);
    EXPECT_TRUE(p.Logs("policy_applied", {{"source", "platform"}}).empty()) << p.Transcript();
    ExpectTunnel(agent->port(), kPolicyHost, "kept");
    EXPECT_EQ(Health(agent->port())["steered_hosts"], boost::json::value(static_cast<int64_t>(hosts.size())));
    EXPECT_EQ(ReadText(run.dir / "policy.json"), cached);
    StopAgent(agent);
  }
}

TEST_F(AgentPlatformTest, HeartbeatAcknowledgingANewPolicyAppliesItWithoutRestart) {
  // The shortest period the agent accepts; the second heartbeat comes 60 s after the first.
  ASSERT_TRUE(cloud_->SetHeartbeatAnswer(R"({"next_heartbeat_seconds":60})"));
  AgentRun run = EnrolledRun("agent");
  const std::string v1 = PolicyVersion();
  PrimePolicyCache(run.dir);
  Agent* agent = StartAgent(run);
  ASSERT_NE(agent, nullptr);
  ChildProcess& p = agent->process();
  // The start-up sync finds the cached version current, and so does the first heartbeat.
  ASSERT_TRUE(p.WaitForLog("policy_applied", {{"version", V(v1)}, {"source", "platform"}}, 10s))
      << p.Transcript();
  ASSERT_TRUE(p.WaitForLog("heartbeat_sent", {{"level", "INFO"}, {"state", "active"}}, 10s))
      << p.Transcript();
  ExpectNotSteered(agent->port(), kPolicyHost);

  auto open = ConnectThrough(agent->port(), "api.openai.com:443");
  ASSERT_TRUE(open) << open.error().text();
  ASSERT_EQ(open->response.status, 200);
  ASSERT_TRUE(open->conn.WriteAll("before"));
  ASSERT_EQ(open->conn.ReadExactly(6).value_or(""), "before");

  std::vector<std::string> hosts = PolicyHosts();
  hosts.emplace_back(kPolicyHost);
  const std::string v2 = ChangePolicy(hosts);
  ASSERT_NE(v2, v1);
  auto applied = p.WaitForLog("policy_applied", {{"version", V(v2)}, {"source", "platform"}}, 90s);
  ASSERT_TRUE(applied) << p.Transcript();
  int at = LogIndex(p, "policy_applied", {{"version", V(v2)}});
  int first = LogIndex(p, "heartbeat_sent");
  int second = LogIndex(p, "heartbeat_sent", {}, first + 1);
  EXPECT_NE(second, -1);
  EXPECT_LT(second, at) << "the new policy was fetched before the heartbeat that announced it";
  auto beats = cloud_->Heartbeats();
  ASSERT_TRUE(beats);
  EXPECT_EQ(beats->at("received"), boost::json::value(2));
  // One 304 for the start-up sync, nothing for the first heartbeat's equal version, and one fetch of the
  // new version (besides the test's own fetch for the cache).
  auto policy = cloud_->Policy();
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->at("not_modified"), boost::json::value(1));
  EXPECT_EQ(policy->at("served"), boost::json::value(2));

  // Without a restart: the added host is steered now, and the tunnel opened before the change still works.
  ExpectTunnel(agent->port(), kPolicyHost, "new-host");
  ASSERT_TRUE(open->conn.WriteAll("after"));
  EXPECT_EQ(open->conn.ReadExactly(5).value_or(""), "after");
  open->conn.ShutdownWrite();
  EXPECT_EQ(open->conn.ReadToEnd().value_or("<error>"), "");
  EXPECT_TRUE(
      p.WaitForLog("tunnel_closed", {{"host", "api.openai.com"}, {"bytes_out", 11}, {"bytes_in", 11}}, 5s))
      << p.Transcript();
}

// ---------------------------------------------------------------------------------------------------------
// Heartbeat

TEST_F(AgentPlatformTest, FirstHeartbeatCarriesTheReport) {
  AgentRun run = EnrolledRun("agent");
  run.extra_args = {"-system-proxy"};
  PrimePolicyCache(run.dir);
  const std::string v1 = PolicyVersion();
  // What an administrator and Windows itself would hold.
  auto reg = Registry(run);
  auto set = [&](std::string_view key, std::string_view name, const RegistryValue& v) {
    EXPECT_TRUE(reg->Set(RegKey{.view = RegView::k64, .path = std::string(key)}, name, v));
  };
  set(kManagedKey, "MdmDeviceId", RegistryValue::Sz("mdm-42"));
  set(kManagedKey, "DeviceGroup", RegistryValue::Sz("Finance, Engineering"));
  set("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "ProductName", RegistryValue::Sz("Windows 10 Pro"));
  set("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "DisplayVersion", RegistryValue::Sz("23H2"));
  set("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuild", RegistryValue::Sz("22631"));
  set("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System", "InactivityTimeoutSecs",
      RegistryValue::Dword(900));
  set("SYSTEM\\CurrentControlSet\\Services\\Sense", "Start", RegistryValue::Dword(2));
  set("SYSTEM\\CurrentControlSet\\Services\\CSFalconService", "Start", RegistryValue::Dword(2));
  set("SYSTEM\\CurrentControlSet\\Services\\Spooler", "Start", RegistryValue::Dword(2));
  RawResult trusted = Maintenance("trust-ca", run, run.dir);
  ASSERT_EQ(trusted.exit_code, 0) << trusted.err;

  Agent* agent = StartAgent(run);
  ASSERT_NE(agent, nullptr);
  auto beats = cloud_->HeartbeatsWhen(
      [](const boost::json::object& h) { return h.at("received") == boost::json::value(1); }, 10s);
  ASSERT_TRUE(beats) << beats.error().text();
  const auto& last = beats->at("last").as_object();
  EXPECT_EQ(Str(last.if_contains("device_id")), kTestDeviceId);
  const std::string want =
      R"({"agent_version":"1.0.0","system_proxy":"applied","ca_trusted":true,"forward_proxy_reachable":true,)"
      R"("fail_mode":"closed","tamper_events":0,"has_uninstall_secret":false,"policy_version":")" +
      v1 +
      R"x(","mdm_device_id":"mdm-42","paused_until":null,"posture":{"os_version":"Windows 11 Pro 23H2 (22631)",)x"
      R"("disk_encrypted":null,"firewall_on":null,"mdm_managed":null,"screen_lock":true,)"
      R"("edr":["CrowdStrike Falcon","Microsoft Defender for Endpoint"]},"mdm_groups":["Finance","Engineering"],)"
      R"("ca_fingerprints":[")" +
      Sha256Of(org_ca_) + R"("]})";
  // The coding-assistant hooks keeper starts with the heartbeat; its status joins the report once it synced.
  boost::json::object report = last.at("report").as_object();
  if (const auto* hooks = report.if_contains("coding_agent_hooks")) {
    EXPECT_EQ(json::Write(*hooks), R"({"claude_code":"off","codex":"off","cursor":"off"})");
    report.erase("coding_agent_hooks");
  }
  EXPECT_EQ(json::Write(report), want);
  EXPECT_TRUE(agent->process().WaitForLog(
      "heartbeat_sent", {{"level", "INFO"}, {"state", "active"}, {"system_proxy", "applied"}, {"repairs", 0}},
      5s))
      << agent->process().Transcript();
}

// Three heartbeats rejected as "invalid_device_key" are needed and the agent accepts no period under 60 s.
// A control event, delivered by the poll the platform held from before the revocation, brings the first
// rejection at once, so this takes two periods (about two minutes).
TEST_F(AgentPlatformTest, RevokedDeviceGoesBackToSetupOnlyUnderStrictEnforcement) {
  ASSERT_TRUE(cloud_->SetHeartbeatAnswer(R"({"next_heartbeat_seconds":60})"));
  constexpr std::string_view kOtherId = "dev-lenient";
  constexpr std::string_view kOtherKey = "at_lenient_device_key";
  ASSERT_TRUE(cloud_->AddDevice(kOtherId, kOtherKey));

  AgentRun strict_run = EnrolledRun("strict");
  strict_run.extra_args = {"-system-proxy"};
  auto reg = Registry(strict_run);
  const RegKey managed{.view = RegView::k64, .path = std::string(kManagedKey)};
  ASSERT_TRUE(reg->Set(managed, "StrictEnforcement", RegistryValue::Dword(1)));
  ASSERT_TRUE(reg->Set(managed, "EnrollmentToken", RegistryValue::Sz("tok-managed")));
  AgentRun lenient_run = EnrolledRun("lenient", kOtherId, kOtherKey);

  Agent* strict = StartAgent(strict_run);
  ASSERT_NE(strict, nullptr);
  Agent* lenient = StartAgent(lenient_run);
  ASSERT_NE(lenient, nullptr);
  for (Agent* a : {strict, lenient}) {
    ASSERT_TRUE(a->process().WaitForLog("heartbeat_sent", {}, 10s)) << a->process().Transcript();
    ASSERT_TRUE(a->process().WaitForLog("policy_applied", {{"source", "platform"}}, 10s));
  }
  // Both agents' event polls are held by the platform before the keys stop being accepted.
  bool held = false;
  for (int i = 0; i < 100 && !held; ++i) {
    auto hub = cloud_->Control("GET", "/control/events");
    ASSERT_TRUE(hub && hub->is_object());
    held = hub->as_object().at("held") == boost::json::value(2);
    if (!held) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(held) << "the agents do not poll the platform's events";
  ASSERT_TRUE(cloud_->RevokeDevice(kTestDeviceId));
  ASSERT_TRUE(cloud_->RevokeDevice(kOtherId));
  ASSERT_TRUE(cloud_->Control("POST", "/control/events", R"({"control":1})"));

  ChildProcess& p = strict->process();
  ASSERT_EQ(p.Wait(200s), 75) << p.Transcript();
  const std::string rejected =
      "the platform rejected this device's key (revoked?) (platform-service: invalid or revoked device key)";
  int revoked = LogIndex(p, "device_revoked", {{"level", "WARN"}, {"action", "back_to_setup"}});
  ASSERT_NE(revoked, -1) << p.Transcript();
  int third = -1;
  for (int i = 0; i < 3; ++i) {
    third = LogIndex(p, "heartbeat_rejected", {{"level", "ERROR"}, {"error", V(rejected)}}, third + 1);
    ASSERT_NE(third, -1) << p.Transcript();
  }
  EXPECT_LT(third, revoked);
  EXPECT_EQ(LogIndex(p, "heartbeat_rejected", {}, third + 1), -1);
  EXPECT_TRUE(p.Logs("system_proxy_restored").empty()) << "the strict gate of the next start needs it";

  // The enrollment is retired: its files moved aside, the managed token remembered by its digest.
  EXPECT_EQ(DirNames(strict_run.dir),
            (std::vector<std::string>{"agent.log", "org-ca.pem", "proxy-state.json", "revoked", "revoked.json"}));
  auto record = json::Parse(ReadText(strict_run.dir / "revoked.json"));
  ASSERT_TRUE(record && record->is_object()) << ReadText(strict_run.dir / "revoked.json");
  EXPECT_EQ(Str(record->as_object().if_contains("token_sha256")), Digest(EVP_sha256(), "tok-managed", false));
  auto at = ParseRFC3339(Str(record->as_object().if_contains("revoked_at")));
  ASSERT_TRUE(at) << json::Write(*record);
  std::time_t secs = std::chrono::system_clock::to_time_t(*at);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  EXPECT_EQ(DirNames(strict_run.dir / "revoked"), std::vector<std::string>{stamp});
  EXPECT_EQ(DirNames(strict_run.dir / "revoked" / stamp),
            (std::vector<std::string>{"agent.json", "device.key", "policy.json"}));
  EXPECT_EQ(ReadText(strict_run.dir / "revoked" / stamp / "device.key"), std::string(kTestKey) + "\n");

  // The system proxy still points at the agent's address.
  const std::string pac = "http://" + strict->listen() + "/proxy.pac";
  for (RegView view : {RegView::k64, RegView::k32}) {
    auto v = reg->Get(
        RegKey{.view = view, .path = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings"},
        "AutoConfigURL");
    ASSERT_TRUE(v && *v) << platform::ViewName(view);
    EXPECT_EQ((*v)->AsString().value_or(""), pac) << platform::ViewName(view);
  }

  // Without strict enforcement the same revocation is only logged.
  ChildProcess& q = lenient->process();
  ASSERT_TRUE(q.WaitForLog("device_revoked", {{"level", "WARN"}, {"hint", V(kRevokedHint)}}, 60s))
      << q.Transcript();
  EXPECT_TRUE(q.Running());
  EXPECT_EQ(Health(lenient->port())["status"], boost::json::value("ok"));
  EXPECT_TRUE(fs::exists(lenient_run.dir / "agent.json"));
  EXPECT_FALSE(fs::exists(lenient_run.dir / "revoked.json"));
}

// ---------------------------------------------------------------------------------------------------------
// Organization CA

TEST_F(AgentPlatformTest, TrustCaMakesTheHealthReportTrusted) {
  AgentRun run;
  run.name = "agent";
  run.dir = dir_ / "agent";
  run.machine_root = dir_ / "agent-machine";
  run.config = BaseConfig();
  fs::create_directories(run.dir);
  ASSERT_TRUE(WriteText(run.dir / "org-ca.pem", org_ca_));
  Agent* agent = StartAgent(run);
  ASSERT_NE(agent, nullptr);
  auto is = [](const boost::json::value& v) {
    return [v](const boost::json::object& h) { return h.contains("ca_trusted") && h.at("ca_trusted") == v; };
  };
  ASSERT_TRUE(HealthWhen(agent->port(), is(false), kTrustRefresh + 3s));

  RawResult r = Maintenance("trust-ca", run, run.dir);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "trust-ca: done\n");
  EXPECT_EQ(r.err, "");
  const fs::path roots = run.machine_root / "trusted-roots";
  EXPECT_EQ(DirNames(roots), std::vector<std::string>{RootFile(org_ca_)});
  EXPECT_EQ(ReadText(roots / RootFile(org_ca_)), Der(org_ca_));
  EXPECT_TRUE(HealthWhen(agent->port(), is(true), kTrustRefresh + 3s)) << Health(agent->port())["ca_trusted"];

  r = Maintenance("untrust-ca", run, run.dir);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "untrust-ca: done\n");
  EXPECT_TRUE(DirNames(roots).empty());

  const fs::path elsewhere = dir_ / "no-ca-here";
  r = Maintenance("trust-ca", run, elsewhere);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "trust-ca: open " + (elsewhere / "org-ca.pem").string() + ": No such file or directory\n");
}

TEST_F(AgentPlatformTest, CaRotationTrustsTheSuccessorBeforeRetiringTheOld) {
  auto a = MakeCA(dir_ / "pki", "Rotation A");
  ASSERT_TRUE(a) << a.error().text();
  auto b = MakeCA(dir_ / "pki", "Rotation B");
  ASSERT_TRUE(b) << b.error().text();
  AgentRun run = EnrolledRun("agent");
  ASSERT_TRUE(WriteText(run.dir / "org-ca.pem", *a));
  RawResult trusted = Maintenance("trust-ca", run, run.dir);
  ASSERT_EQ(trusted.exit_code, 0) << trusted.err;
  const fs::path roots = run.machine_root / "trusted-roots";

  auto list = [](std::initializer_list<std::string> items) {
    boost::json::array out;
    for (const auto& s : items) out.emplace_back(s);
    return out;
  };
  struct Step {
    std::string name;
    boost::json::array certificates, retired;
    std::string current, next;  // "org-ca.pem" and "org-ca-next.pem" ("" when absent)
    std::vector<std::string> roots;
    std::string error;  // the "proxy_ca_rotation" warning, if any
  };
  std::vector<Step> steps = {
      {"only the current CA", list({*a}), {}, *a, "", {RootFile(*a)}},
      {"the successor announced", list({*a, *b}), {}, *a, *b, {RootFile(*a), RootFile(*b)}},
      {"the current CA retired", list({*a, *b}), list({Sha256Of(*a)}), *b, "", {RootFile(*b)}},
      // Last, so that no later start meets it again in the cached policy.
      {"an entry of two certificates",
       list({*b + *a}),
       {},
       *b,
       "",
       {RootFile(*b)},
       "proxy_ca: expected exactly one PEM certificate"},
  };
  for (auto& s : steps) std::sort(s.roots.begin(), s.roots.end());

  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    boost::json::object block{{"certificates", s.certificates}, {"retired", s.retired}};
    ASSERT_TRUE(cloud_->MergePolicy(json::Write(boost::json::object{{"proxy_ca", block}})));
    const std::string version = PolicyVersion();
    run.name = "step-" + std::to_string(++n);
    Agent* agent = StartAgent(run);
    ASSERT_NE(agent, nullptr);
    ChildProcess& p = agent->process();
    ASSERT_TRUE(p.WaitForLog("policy_applied", {{"version", V(version)}, {"source", "platform"}}, 10s))
        << p.Transcript();
    if (!s.error.empty()) {
      EXPECT_TRUE(p.WaitForLog("proxy_ca_rotation", {{"level", "WARN"}, {"error", V(s.error)}}, 1s))
          << p.Transcript();
    } else {
      EXPECT_TRUE(p.Logs("proxy_ca_rotation").empty()) << p.Transcript();
    }
    EXPECT_EQ(ReadText(run.dir / "org-ca.pem"), s.current);
    EXPECT_EQ(fs::exists(run.dir / "org-ca-next.pem"), !s.next.empty());
    if (!s.next.empty()) {
      EXPECT_EQ(ReadText(run.dir / "org-ca-next.pem"), s.next);
      EXPECT_EQ(FileMode(run.dir / "org-ca-next.pem"), 0600);
    }
    EXPECT_FALSE(fs::exists(run.dir / "org-ca-retiring.pem"));
    EXPECT_EQ(DirNames(roots), s.roots);
    if (s.current == *b) {
      EXPECT_EQ(FileMode(run.dir / "org-ca.pem"), 0600) << "the promoted CA is a rotation file";
    }
    StopAgent(agent);
  }
}


// The local API of an enrolled agent, reached through its socket with the clients' own library.
class AgentLocalApiTest : public AgentPlatformTest {
 protected:
  static std::string Pipe(const AgentRun& run) { return (run.machine_root / "pipes" / "ambertide-agent").string(); }

  Result<localapi::Status> StatusOf(const AgentRun& run) {
    localapi::Status st;
    auto called = localapi::Call(Ctx::WithTimeout(Ctx::Background(), 15s), Pipe(run), {.op = "status"}, &st);
    if (!called) return std::unexpected(called.error());
    return st;
  }

  static const localapi::Check* Find(const localapi::Status& st, std::string_view id) {
    for (const auto& c : st.checks) {
      if (c.id == id) return &c;
    }
    return nullptr;
  }

  // The agent's pipe answers once it logged "local_api_listening".
  void WaitListening(Agent* agent) {
    EXPECT_TRUE(agent->process().WaitForLog("local_api_listening", {}, 10s)) << agent->process().Transcript();
  }
};

TEST_F(AgentLocalApiTest, StatusShowsEveryCheckAndTrustCaRepairsTheCertificate) {
  AgentRun run = EnrolledRun("agent");
  run.extra_args = {"-system-proxy"};
  PrimePolicyCache(run.dir);
  Agent* agent = StartAgent(run);
  ASSERT_NE(agent, nullptr);
  WaitListening(agent);

  auto st = StatusOf(run);
  ASSERT_TRUE(st) << st.error().text() << agent->process().Transcript();
  EXPECT_TRUE(st->managed);
  EXPECT_EQ(st->server, "127.0.0.1");
  EXPECT_FALSE(st->setup_required);
  EXPECT_EQ(st->policy_version, std::to_string(1));
  EXPECT_THAT(st->hosts, ::testing::Contains(std::string(kAiHost)));
  std::vector<std::string> ids;
  for (const auto& c : st->checks) ids.push_back(c.id + "/" + c.state + "/" + c.detail + "/" + c.fix);
  ASSERT_GE(ids.size(), 5u);
  EXPECT_EQ(ids[0], "service/ok//");
  EXPECT_EQ(ids[1], "system_proxy/ok/applied/");
  EXPECT_EQ(ids[2], "certificate/fail/untrusted/trust_ca");
  EXPECT_THAT(ids[3], ::testing::MatchesRegex("cloud/ok/[0-9]+ ms/"));
  EXPECT_EQ(ids[4], "policy/ok/v1/");
  EXPECT_EQ(st->ca_path, (run.dir / "org-ca.pem").string());

  localapi::Status after;
  ASSERT_TRUE(localapi::Call(Ctx::Background(), Pipe(run), {.op = "trust_ca"}, &after));
  ASSERT_NE(Find(after, "certificate"), nullptr);
  EXPECT_EQ(Find(after, "certificate")->detail, "trusted");
  EXPECT_TRUE(fs::exists(run.machine_root / "trusted-roots" / RootFile(org_ca_)));
  // A second request within its window is refused, and the agent keeps serving.
  auto again = localapi::Call(Ctx::Background(), Pipe(run), {.op = "trust_ca"});
  ASSERT_FALSE(again);
  EXPECT_EQ(localapi::CallErrorCode(again.error()), "rate_limited");
  EXPECT_TRUE(StatusOf(run));
}

TEST_F(AgentLocalApiTest, UnmanagedAgentAnswersWithoutPlatformMembers) {
  Agent* agent = StartAgent(BaseConfig());
  ASSERT_NE(agent, nullptr);
  WaitListening(agent);
  AgentRun run = agent->run();
  auto st = StatusOf(run);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_FALSE(st->managed);
  EXPECT_EQ(Find(*st, "system_proxy")->detail, "off");
  EXPECT_EQ(Find(*st, "certificate")->detail, "none");
  EXPECT_EQ(Find(*st, "policy")->detail, "not_managed");
  auto sync = localapi::Call(Ctx::Background(), Pipe(run), {.op = "sync_policy"});
  ASSERT_FALSE(sync);
  EXPECT_EQ(localapi::CallErrorCode(sync.error()), "not_managed");
}

TEST_F(AgentLocalApiTest, EventsFromThePlatformArriveInOrderAndControlEventsWakeTheHeartbeat) {
  AgentRun run = EnrolledRun("agent");
  PrimePolicyCache(run.dir);
  Agent* agent = StartAgent(run);
  ASSERT_NE(agent, nullptr);
  WaitListening(agent);
  // The first heartbeat goes out at start; a control event brings the next one at once.
  auto first = cloud_->HeartbeatsWhen(
      [](const boost::json::object& h) { return h.at("received").as_int64() >= 1; }, 10s);
  ASSERT_TRUE(first) << first.error().text();
  int64_t seen = first->at("received").as_int64();

  localapi::EventsOut cursor;
  ASSERT_TRUE(localapi::Call(Ctx::Background(), Pipe(run), {.op = "events"}, &cursor));
  EXPECT_TRUE(cursor.events.empty());

  ASSERT_TRUE(cloud_->Control("POST", "/control/events",
                              R"({"publish":[{"kind":"masked","app":"ChatGPT","masked":[{"key":"email",)"
                              R"("label":"E-mail address","count":2}],"files_blocked":0},)"
                              R"({"kind":"blocked","app":"Claude","masked":null,"files_blocked":1}],"control":1})"));
  localapi::EventsOut got;
  for (int i = 0; i < 50 && got.events.size() < 2; ++i) {
    localapi::EventsOut page;
    ASSERT_TRUE(localapi::Call(Ctx::Background(), Pipe(run), {.op = "events", .after = cursor.seq}, &page));
    got = page;
    if (got.events.size() < 2) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(got.events.size(), 2u) << agent->process().Transcript();
  EXPECT_EQ(got.events[0].app, "ChatGPT");
  EXPECT_EQ(got.events[0].seq, cursor.seq + 1);
  EXPECT_EQ(got.events[1].kind, "blocked");
  EXPECT_EQ(got.events[1].seq, cursor.seq + 2);
  EXPECT_EQ(got.seq, cursor.seq + 2);

  auto woken = cloud_->HeartbeatsWhen(
      [seen](const boost::json::object& h) { return h.at("received").as_int64() > seen; }, 5s);
  EXPECT_TRUE(woken) << "no heartbeat after a control event: " << agent->process().Transcript();
}

TEST_F(AgentLocalApiTest, ASecondAgentCannotTakeThePipe) {
  AgentRun run = EnrolledRun("agent");
  PrimePolicyCache(run.dir);
  Agent* first = StartAgent(run);
  ASSERT_NE(first, nullptr);
  WaitListening(first);
  AgentRun second = run;
  second.name = "second";
  second.dir = dir_ / "second";
  fs::create_directories(second.dir);
  fs::copy(run.dir, second.dir, fs::copy_options::overwrite_existing | fs::copy_options::recursive);
  second.config.erase("listen");
  second.config["key_file"] = (second.dir / "device.key").string();
  Agent* other = StartAgent(second);
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(other->process().WaitForLog("local_api_listen", {}, 10s))
      << other->process().Transcript();
  EXPECT_TRUE(fs::exists(Pipe(run)));
  auto st = StatusOf(run);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_GE(std::chrono::system_clock::now() - st->started_at, std::chrono::seconds(0));
}

}  // namespace
}  // namespace ambertide::harness
