// Setup mode, strict enforcement and the device user, with the real agent and devcloud: an agent started
// without "agent.json" serves the setup status, enrolls from the managed token or through a user's
// sign-in (an access token the test obtains from devcloud's identity provider through the authorization-
// code flow with PKCE), and under strict enforcement blocks AI hosts until then and hands its socket to
// the normal agent. A policy that requires sign-in blocks until a user signs in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <thread>

#include "base/base64.h"
#include "base/json_read.h"
#include "harness/agent.h"
#include "harness/files.h"
#include "localapi/client.h"

namespace ambertide {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace harness;
using namespace std::chrono_literals;

std::string RandomUrlSafe(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  return Base64Encode(raw, kRawUrlBase64);
}

std::string Escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The value of name in the query of a URL (no escapes expected in the provider's codes and states).
std::string QueryParam(std::string_view url, std::string_view name) {
  size_t q = url.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = url.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    if (part.starts_with(name) && part.size() > name.size() && part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

// The path of an endpoint URL on the platform face ("http://127.0.0.1:N/idp/token" -> "/idp/token").
std::string PathOf(std::string_view url) {
  size_t scheme = url.find("://");
  size_t slash = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  return slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
}

class AgentSetupTest : public AgentTest {
 protected:
  void SetUp() override {
    if (AgentProgram().empty()) GTEST_SKIP() << "the agent is not part of this build";
    AgentTest::SetUp();
  }

  std::string Issuer() const { return cloud_->api_url() + "/idp"; }

  // The installer's managed settings in the registry stand-in (strings; "StrictEnforcement" as a dword).
  static void SeedManaged(const fs::path& machine_root, const std::map<std::string, std::string>& values) {
    bj::object key;
    for (const auto& [name, value] : values) {
      if (name == "StrictEnforcement" || name == "TrustCA") {
        key[name] = bj::object{{"kind", "dword"}, {"dword", std::stoi(value)}};
      } else {
        key[name] = bj::object{{"kind", "sz"}, {"str", value}};
      }
    }
    bj::object hive{{"HKLM", bj::object{{"64", bj::object{{"SOFTWARE\\Ambertide\\Agent", key}}}}}};
    fs::create_directories(machine_root);
    ASSERT_TRUE(WriteText(machine_root / "registry.json", bj::serialize(hive)));
  }

  std::map<std::string, std::string> Managed() const {
    return {{"Server", cloud_->api_url()}, {"AuthIssuer", Issuer()}, {"Organization", "org-devcloud"}};
  }

  struct Setup {
    fs::path dir;
    fs::path machine_root;
    std::unique_ptr<ChildProcess> process;
    std::string Pipe() const { return (machine_root / "pipes" / "ambertide-agent").string(); }
  };

  // Starts the agent without "agent.json" and waits until its local API listens.
  Setup StartSetup(const std::string& name, const std::map<std::string, std::string>& managed,
                   std::vector<std::string> extra_args = {}) {
    Setup s;
    s.dir = dir_.path() / name;
    s.machine_root = dir_.path() / (name + "-machine");
    fs::create_directories(s.dir);
    SeedManaged(s.machine_root, managed);
    ProcessOptions po;
    po.program = AgentProgram();
    po.args = {"-config", (s.dir / "agent.json").string()};
    po.args.insert(po.args.end(), extra_args.begin(), extra_args.end());
    po.env = AgentEnv(s.machine_root);
    po.log_dir = dir_.path();
    po.name = name;
    auto p = ChildProcess::Start(std::move(po));
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    if (!p) return s;
    s.process = std::move(*p);
    EXPECT_TRUE(s.process->WaitForLog("local_api_listening", {}, 15s)) << s.process->Transcript();
    return s;
  }

  Result<localapi::Status> StatusOf(const Setup& s) {
    localapi::Status st;
    auto called = localapi::Call(Ctx::WithTimeout(Ctx::Background(), 15s), s.Pipe(), {.op = "status"}, &st);
    if (!called) return std::unexpected(called.error());
    return st;
  }

  // One local API operation; a refusal for the operation's rate window (2 s for the sign-in operations)
  // is waited out, since these tests call the same operation more than once on purpose.
  Status Op(const Setup& s, const std::string& op, const std::string& token = "") {
    localapi::Request req{.op = op};
    if (!token.empty()) req.sign_in = localapi::SignInIn{.access_token = token, .organization = "org-other"};
    for (int i = 0;; ++i) {
      auto st = localapi::Call(Ctx::WithTimeout(Ctx::Background(), 30s), s.Pipe(), req);
      if (st || localapi::CallErrorCode(st.error()) != "rate_limited" || i == 20) return st;
      std::this_thread::sleep_for(250ms);
    }
  }

  // A user's sign-in as the app does it: discovery, the authorization request with a PKCE S256 challenge
  // and a loopback redirect URI, then the code exchange with the verifier. The browser's part (following
  // the redirect to the loopback receiver) is the test reading the Location header.
  Result<std::string> SignInAtProvider() {
    uint16_t port = cloud_->api_port();
    auto disc = HttpCall(port, "GET", "/idp/.well-known/openid-configuration");
    if (!disc) return Fail(disc.error());
    if (disc->status != 200) return Fail("discovery answered " + std::to_string(disc->status));
    auto doc = json::Parse(disc->body);
    if (!doc || !doc->is_object()) return Fail("discovery: not an object");
    const auto& o = doc->get_object();
    if (!o.contains("issuer") || o.at("issuer") != bj::value(Issuer()))
      return Fail("discovery: wrong issuer");
    std::string authorize = std::string(o.at("authorization_endpoint").as_string());
    std::string token_ep = std::string(o.at("token_endpoint").as_string());

    std::string verifier = RandomUrlSafe(32);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    std::string challenge =
        Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest), kRawUrlBase64);
    std::string state = RandomUrlSafe(16);
    std::string redirect = "http://127.0.0.1:" + std::to_string(FreePort()) + "/callback";
    std::string query =
        "client_id=ambertide-agent&code_challenge=" + challenge +
        "&code_challenge_method=S256&login_hint=%40example.com&redirect_uri=" + Escape(redirect) +
        "&response_type=code&scope=" + Escape("openid organization:*") + "&state=" + state;
    auto auth = HttpCall(port, "GET", PathOf(authorize) + "?" + query);
    if (!auth) return Fail(auth.error());
    if (auth->status != 302)
      return Fail("authorize answered " + std::to_string(auth->status) + " " + auth->body);
    std::string location = auth->Header("Location");
    if (!location.starts_with(redirect + "?")) return Fail("redirected elsewhere: " + location);
    if (QueryParam(location, "state") != state) return Fail("state differs: " + location);
    std::string code = QueryParam(location, "code");
    if (code.empty()) return Fail("no code: " + location);

    std::string form = "client_id=ambertide-agent&code=" + code + "&code_verifier=" + verifier +
                       "&grant_type=authorization_code&redirect_uri=" + Escape(redirect);
    auto tok =
        HttpCall(port, "POST", PathOf(token_ep), form,
                 {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}});
    if (!tok) return Fail(tok.error());
    if (tok->status != 200) return Fail("token answered " + std::to_string(tok->status) + " " + tok->body);
    auto answer = json::Parse(tok->body);
    if (!answer || !answer->is_object() || !answer->get_object().contains("access_token")) {
      return Fail("token: no access_token");
    }
    return std::string(answer->get_object().at("access_token").as_string());
  }

  // Nothing the agent logged or wrote holds the access token.
  void ExpectTokenNowhere(const Setup& s, const std::string& token) {
    EXPECT_THAT(s.process->Transcript(), ::testing::Not(::testing::HasSubstr(token)));
    for (const fs::path& root : {s.dir, s.machine_root}) {
      for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        EXPECT_THAT(ReadText(e.path()), ::testing::Not(::testing::HasSubstr(token))) << e.path();
      }
    }
  }

  void StopSetup(Setup& s, bool supervised = false) {
    if (supervised) {
      s.process->CloseStdin();
      auto code = s.process->Wait(20s);
      EXPECT_EQ(code, std::optional<int>(0)) << s.process->Transcript();
    } else {
      EXPECT_EQ(s.process->Stop(20s), 0) << s.process->Transcript();
    }
    ExpectNoSanitizerReports(*s.process);
  }

  static size_t FilesIn(const fs::path& d) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(d, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }
};

TEST_F(AgentSetupTest, UnenrolledAgentAnswersSetupAndEnrollsThroughASignInWithoutRestart) {
  Setup s = StartSetup("signin", Managed());
  ASSERT_TRUE(s.process);

  auto st = StatusOf(s);
  ASSERT_TRUE(st) << st.error().text() << s.process->Transcript();
  EXPECT_TRUE(st->setup_required);
  EXPECT_FALSE(st->managed);
  EXPECT_EQ(st->server, "127.0.0.1");
  EXPECT_EQ(st->fail_mode, "closed");
  ASSERT_TRUE(st->sign_in);
  EXPECT_EQ(st->sign_in->issuer, Issuer());
  EXPECT_EQ(st->sign_in->organization, "org-devcloud");
  ASSERT_EQ(st->checks.size(), 1u);
  EXPECT_EQ(st->checks[0].id, "service");
  EXPECT_TRUE(s.process->WaitForLog("setup_required", {{"sign_in", true}}, 5s));
  // Operations of an enrolled agent answer "not managed".
  auto pause = Op(s, "sync_policy");
  ASSERT_FALSE(pause);
  EXPECT_EQ(localapi::CallErrorCode(pause.error()), "not_managed");

  // A token the platform does not know is refused as the sign-in's own refusal.
  auto rejected = Op(s, "enroll_sign_in", "not-a-token");
  ASSERT_FALSE(rejected);
  EXPECT_EQ(localapi::CallErrorCode(rejected.error()), "sign_in_rejected");
  EXPECT_FALSE(fs::exists(s.dir / "agent.json"));

  auto token = SignInAtProvider();
  ASSERT_TRUE(token) << token.error().text();
  auto enrolled = Op(s, "enroll_sign_in", *token);
  ASSERT_TRUE(enrolled) << enrolled.error().text() << s.process->Transcript();
  EXPECT_TRUE(s.process->WaitForLog("enrolled", {{"method", "sign_in"}}, 5s));
  // The same process goes on as the normal agent, woken at once rather than after a minute.
  ASSERT_TRUE(s.process->WaitForLog("started", {}, 15s)) << s.process->Transcript();
  EXPECT_TRUE(fs::exists(s.dir / "agent.json"));
  EXPECT_EQ(FilesIn(s.machine_root / "trusted-roots"), 1u) << "the organization CA is trusted";

  auto after = StatusOf(s);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_FALSE(after->setup_required);
  EXPECT_TRUE(after->managed);
  auto again = Op(s, "enroll_sign_in", *token);
  ASSERT_FALSE(again);
  EXPECT_EQ(localapi::CallErrorCode(again.error()), "already_enrolled");

  // The platform knows the device with the signed-in user and the managed organization.
  auto devices = cloud_->Devices();
  ASSERT_TRUE(devices);
  int sign_ins = 0;
  for (const auto& [id, dev] : *devices) {
    if (!dev.is_object() || dev.as_object().if_contains("via") == nullptr) continue;
    if (dev.as_object().at("via") == bj::value("sign_in")) ++sign_ins;
  }
  EXPECT_EQ(sign_ins, 1) << bj::serialize(*devices);
  ExpectTokenNowhere(s, *token);
  StopSetup(s);
}

TEST_F(AgentSetupTest, ManagedTokenEnrollsAndTheInstallerTokenIsCleared) {
  auto managed = Managed();
  managed["EnrollmentToken"] = std::string(kTestEnrollToken);
  Setup s = StartSetup("token", managed);
  ASSERT_TRUE(s.process);
  ASSERT_TRUE(s.process->WaitForLog("enrolled", {{"method", "token"}}, 15s)) << s.process->Transcript();
  ASSERT_TRUE(s.process->WaitForLog("started", {}, 15s)) << s.process->Transcript();
  EXPECT_THAT(ReadText(s.machine_root / "registry.json"),
              ::testing::Not(::testing::HasSubstr("EnrollmentToken")));
  auto st = StatusOf(s);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_FALSE(st->setup_required);
  EXPECT_TRUE(st->managed);
  EXPECT_THAT(s.process->Transcript(), ::testing::Not(::testing::HasSubstr(kTestEnrollToken)));
  StopSetup(s);
}

TEST_F(AgentSetupTest, ARefusedTokenIsRetriedAfterTheBackOffAndSetupContinues) {
  auto managed = Managed();
  managed["EnrollmentToken"] = "tok-unknown";
  Setup s = StartSetup("backoff", managed);
  ASSERT_TRUE(s.process);
  auto line = s.process->WaitForLog("enroll", {{"level", "ERROR"}, {"retry_in", "1m0s"}}, 15s);
  ASSERT_TRUE(line) << s.process->Transcript();
  EXPECT_THAT(std::string(line->at("error").as_string()), ::testing::HasSubstr("token"));
  // The next attempt waits: the status still says setup, and no second attempt was made.
  auto st = StatusOf(s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->setup_required);
  EXPECT_EQ(s.process->Logs("enroll").size(), 1u);
  EXPECT_FALSE(fs::exists(s.dir / "agent.json"));
  StopSetup(s);
}

TEST_F(AgentSetupTest, StrictEnforcementBlocksUntilEnrollmentAndHandsItsSocketOver) {
  ASSERT_TRUE(cloud_->MapToOrigin(kAiHost));
  auto managed = Managed();
  managed["StrictEnforcement"] = "1";
  // Played by the test: the supervisor that reads the announcements and relays to the child's address.
  Setup s = StartSetup("strict", managed, {"-system-proxy", "-supervised", "-bind", "127.0.0.1:0"});
  ASSERT_TRUE(s.process);
  auto announced = s.process->WaitForStdoutPrefix("ambertide-supervisor listen ", 10s);
  ASSERT_TRUE(announced) << s.process->Transcript();
  std::string prefix = "ambertide-supervisor listen 127.0.0.1:3129 127.0.0.1:";
  ASSERT_TRUE(announced->starts_with(prefix)) << *announced;
  uint16_t port = static_cast<uint16_t>(std::stoi(announced->substr(prefix.size())));
  EXPECT_TRUE(s.process->WaitForLog("strict_enforcement_on", {{"listen", "127.0.0.1:3129"}}, 5s));
  EXPECT_THAT(ReadText(s.machine_root / "registry.json"),
              ::testing::HasSubstr("http://127.0.0.1:3129/proxy.pac"));

  auto refused = ConnectThrough(port, std::string(kAiHost) + ":443");
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_EQ(refused->response.status, 403);
  EXPECT_EQ(refused->response.Header("X-Ambertide-Agent"), "sign_in_required");
  EXPECT_EQ(
      refused->response.body,
      ProblemBody("sign_in_required", "sign in to the Ambertide app to use AI apps on this device", 403));
  // The platform stays reachable: it is not an AI host, so the gate does not proxy it either.
  auto platform = ConnectThrough(port, "127.0.0.1:443");
  ASSERT_TRUE(platform);
  EXPECT_EQ(platform->response.status, 403);
  EXPECT_EQ(platform->response.Header("X-Ambertide-Agent"), "");
  auto health = HttpCall(port, "GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "{\"status\":\"setup_required\",\"blocked_until_setup\":true}\n");

  auto st = StatusOf(s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->blocked_until_setup);
  localapi::EventsOut events;
  ASSERT_TRUE(localapi::Call(Ctx::Background(), s.Pipe(), {.op = "events", .after = 0}, &events));
  ASSERT_EQ(events.events.size(), 1u);
  EXPECT_EQ(events.events[0].app, kAiHost);
  EXPECT_EQ(events.events[0].reason, "sign_in_required");
  EXPECT_TRUE(events.events[0].id.starts_with("setup:api.openai.com:")) << events.events[0].id;

  // From now until the hand-over is done every connection to the address must be answered.
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, failed{0};
  std::string first_failure;
  std::thread hammer([&] {
    while (!stop.load()) {
      auto r = HttpCall(port, "GET", "/proxy.pac", "", {}, 5s);
      if (r && r->status == 200) {
        ++answered;
      } else if (failed++ == 0) {
        first_failure = r ? std::to_string(r->status) : r.error().text();
      }
    }
  });
  auto token = SignInAtProvider();
  EXPECT_TRUE(token) << (token ? "" : token.error().text());
  if (token) {
    EXPECT_TRUE(Op(s, "enroll_sign_in", *token)) << s.process->Transcript();
  }
  EXPECT_TRUE(s.process->WaitForLog("strict_enforcement_handed_over", {{"listen", "127.0.0.1:3129"}}, 15s))
      << s.process->Transcript();
  EXPECT_TRUE(s.process->WaitForLog("started", {}, 15s));
  std::this_thread::sleep_for(200ms);
  stop.store(true);
  hammer.join();
  EXPECT_EQ(failed.load(), 0) << first_failure;
  EXPECT_GT(answered.load(), 0);

  // The same address now tunnels through the forward proxy.
  auto tunnel = ConnectThrough(port, std::string(kAiHost) + ":443");
  ASSERT_TRUE(tunnel) << tunnel.error().text();
  EXPECT_EQ(tunnel->response.status, 200) << tunnel->response.body << s.process->Transcript();
  EXPECT_EQ(s.process->Logs("strict_enforcement_off").size(), 0u) << "the gate was ended, not handed over";
  // The supervisor heard of the same address again, so that it fetches the steering PAC.
  auto lines = s.process->Lines(Stream::kStdout);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), *announced), 2) << s.process->Transcript();
  if (token) {
    ExpectTokenNowhere(s, *token);
  }
  StopSetup(s, /*supervised=*/true);
  // A supervised child leaves the system proxy to its supervisor.
  EXPECT_THAT(ReadText(s.machine_root / "registry.json"),
              ::testing::HasSubstr("http://127.0.0.1:3129/proxy.pac"));
}

TEST_F(AgentSetupTest, StoppingInSetupModeEndsTheGateAndLeavesTheProxyToTheSupervisor) {
  auto managed = Managed();
  managed["StrictEnforcement"] = "1";
  Setup s = StartSetup("strictoff", managed, {"-system-proxy", "-supervised", "-bind", "127.0.0.1:0"});
  ASSERT_TRUE(s.process);
  ASSERT_TRUE(s.process->WaitForLog("strict_enforcement_on", {}, 10s)) << s.process->Transcript();
  // Stopping in setup mode ends the gate; a supervised child restores nothing itself.
  StopSetup(s, /*supervised=*/true);
  EXPECT_TRUE(s.process->WaitForLog("strict_enforcement_off", {}, 1s));
  EXPECT_TRUE(fs::exists(s.dir / "proxy-state.json"));
}

TEST_F(AgentSetupTest, PolicyRequiringSignInBlocksUntilAUserSignsInAndAgainAfterSignOut) {
  ASSERT_TRUE(cloud_->MapToOrigin(kAiHost));
  ASSERT_TRUE(cloud_->MergePolicy(R"({"require_sign_in":true})"));
  auto managed = Managed();
  managed["EnrollmentToken"] = std::string(kTestEnrollToken);
  // Supervised by the test, so that the enrolled agent listens on a free port instead of the default.
  Setup s = StartSetup("gate", managed, {"-supervised", "-bind", "127.0.0.1:0"});
  ASSERT_TRUE(s.process);
  ASSERT_TRUE(s.process->WaitForLog("started", {}, 15s)) << s.process->Transcript();
  ASSERT_TRUE(s.process->WaitForLog("policy_applied", {{"source", "platform"}}, 15s))
      << s.process->Transcript();
  auto announced =
      s.process->WaitForStdoutPrefix("ambertide-supervisor listen 127.0.0.1:3129 127.0.0.1:", 5s);
  ASSERT_TRUE(announced) << s.process->Transcript();
  uint16_t port = static_cast<uint16_t>(std::stoi(announced->substr(announced->rfind(':') + 1)));
  for (int i = 0; i < 2; ++i) {
    auto blocked = ConnectThrough(port, std::string(kAiHost) + ":443");
    ASSERT_TRUE(blocked) << blocked.error().text();
    EXPECT_EQ(blocked->response.status, 403);
    EXPECT_EQ(blocked->response.Header("X-Ambertide-Agent"), "sign_in_required");
  }
  localapi::EventsOut events;
  ASSERT_TRUE(localapi::Call(Ctx::Background(), s.Pipe(), {.op = "events", .after = 0}, &events));
  int refusals = 0;
  for (const auto& e : events.events) refusals += e.id.starts_with("signin:api.openai.com:") ? 1 : 0;
  EXPECT_EQ(refusals, 1) << "two refusals within a minute are one event";
  auto st = StatusOf(s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->sign_in_required);

  auto token = SignInAtProvider();
  ASSERT_TRUE(token) << token.error().text();
  ASSERT_TRUE(Op(s, "sign_in_user", *token)) << s.process->Transcript();
  EXPECT_EQ(ReadText(s.dir / "user.json"), R"({"email":"ann@example.com"})");
  auto open = ConnectThrough(port, std::string(kAiHost) + ":443");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->response.status, 200) << open->response.body;

  ASSERT_TRUE(Op(s, "sign_out_user")) << s.process->Transcript();
  EXPECT_FALSE(fs::exists(s.dir / "user.json"));
  auto again = ConnectThrough(port, std::string(kAiHost) + ":443");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->response.status, 403);
  EXPECT_EQ(again->response.Header("X-Ambertide-Agent"), "sign_in_required");
  ExpectTokenNowhere(s, *token);
  StopSetup(s, /*supervised=*/true);
}

}  // namespace
}  // namespace ambertide
