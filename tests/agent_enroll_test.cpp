// "ambertide-agent enroll" as a process against the devcloud platform API: what an accepted token enrollment
// writes (files, permissions, the configuration's members and their order, the device key kept out of the
// configuration and of every output), how refusals and broken answers are reported, usage errors, and an
// enrolled directory that the agent then runs from.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "harness/agent.h"
#include "harness/files.h"
#include "platform/host.h"

namespace ambertide::harness {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kNeedsServerAndToken =
    "enroll needs -server and a token (AMBERTIDE_ENROLLMENT_TOKEN or -token-file)\n";

std::string Str(const boost::json::value* v) {
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "<not a string>";
}

// The usage text of the flag set, with the default directory of the test's machine.
std::string Usage(const fs::path& default_dir) {
  return "Usage of enroll:\n"
         "  -dir string\n"
         "    \twhere to write agent.json, device.key and org-ca.pem (default \"" +
         default_dir.string() +
         "\")\n"
         "  -fail-mode string\n"
         "    \tclosed or open (default \"closed\")\n"
         "  -force\n"
         "    \tenroll again over an existing device key\n"
         "  -server string\n"
         "    \tAmbertide URL, e.g. https://ambertide.example.com\n"
         "  -token-file string\n"
         "    \tfile holding the enrollment token (else AMBERTIDE_ENROLLMENT_TOKEN)\n"
         "  -update-url string\n"
         "    \tsigned release manifest for auto-update (optional)\n";
}

class AgentEnrollTest : public AgentTest {
 protected:
  void SetUp() override {
    if (AgentProgram().empty()) GTEST_SKIP() << "the agent is not part of this build";
    AgentTest::SetUp();
  }

  // Runs "enroll args..." with the token in the environment (none when nullopt).
  RawResult Enroll(const std::vector<std::string>& args, std::optional<std::string> token_env) {
    EnvChanges env = AgentEnv(machine_);
    env["AMBERTIDE_ENROLLMENT_TOKEN"] = std::move(token_env);
    std::vector<std::string> argv = {"enroll"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunAgentRaw(argv, env, dir_.path());
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : RawResult{};
  }

  std::set<std::string> DeviceIds() {
    std::set<std::string> ids;
    auto devices = cloud_->Devices();
    EXPECT_TRUE(devices) << devices.error().text();
    if (devices) {
      for (const auto& kv : *devices) ids.emplace(kv.key());
    }
    return ids;
  }

  // The one device the platform created since `before`, as the control API shows it.
  std::optional<std::pair<std::string, boost::json::object>> NewDevice(const std::set<std::string>& before) {
    auto devices = cloud_->Devices();
    EXPECT_TRUE(devices) << devices.error().text();
    if (!devices) return std::nullopt;
    std::optional<std::pair<std::string, boost::json::object>> found;
    for (const auto& kv : *devices) {
      if (before.contains(std::string(kv.key()))) continue;
      EXPECT_FALSE(found) << "more than one new device";
      found.emplace(std::string(kv.key()), kv.value().as_object());
    }
    return found;
  }

  // The platform's enrollment settings and counters, as the control API shows them.
  boost::json::object EnrollSettings() {
    auto r = cloud_->Control("GET", "/control/enroll");
    EXPECT_TRUE(r && r->is_object()) << (r ? json::Write(*r) : r.error().text());
    return r && r->is_object() ? r->as_object() : boost::json::object{};
  }

  // How many enrollment requests the platform has answered so far.
  int64_t EnrollRequests() {
    boost::json::object s = EnrollSettings();
    const auto* a = s.if_contains("accepted");
    const auto* r = s.if_contains("refused");
    return (a && a->is_int64() ? a->as_int64() : -1000) + (r && r->is_int64() ? r->as_int64() : -1000);
  }

  fs::path machine_ = dir_ / "machine";
};

// ---------------------------------------------------------------------------------------------------------

TEST_F(AgentEnrollTest, AcceptedTokenWritesTheThreeFiles) {
  const std::string ca = Str(EnrollSettings().if_contains("ca_certificate_pem"));
  ASSERT_THAT(ca, HasSubstr("-----BEGIN CERTIFICATE-----"));
  const std::string public_key = Str(EnrollSettings().if_contains("policy_public_key"));
  const fs::path token_file = dir_ / "token";
  ASSERT_TRUE(WriteText(token_file, "  \t" + std::string(kTestEnrollToken) + " \r\n"));

  struct Case {
    std::string name;
    std::string control;  // /control/enroll body before the run
    std::vector<std::string> flags;
    std::optional<std::string> token_env;
    bool ca_file;
    std::string note;     // the second line of the output, if any
    std::string err;      // standard error
    std::string members;  // agent.json after "device_id"; {fp}, {key_file}, {pub}, {server} are filled in
  };
  const std::string server = cloud_->api_url();
  const std::string note = "note: the organization has no proxy CA yet; forward-proxy uses its shared CA\n";
  const std::vector<Case> cases = {
      {"token from the environment, server with trailing slashes",
       R"({"hosts":["api.openai.com","*.ai.example"]})",
       {"-server", server + "//"},
       std::string(kTestEnrollToken),
       true,
       "",
       "",
       "  \"fail_mode\": \"closed\",\n"
       "  \"forward_proxy\": \"{fp}\",\n"
       "  \"hosts\": [\n    \"api.openai.com\",\n    \"*.ai.example\"\n  ],\n"
       "  \"key_file\": \"{key_file}\",\n"
       "  \"policy_public_key\": \"{pub}\",\n"
       "  \"server\": \"{server}\"\n"},
      {"token file, no CA, no hosts, no policy key, fail open, update URL",
       R"({"hosts":null,"ca_certificate_pem":null,"policy_public_key":null})",
       {"-server", server, "-token-file", token_file.string(), "-fail-mode", "open", "-update-url",
        "https://updates.example/manifest.json"},
       std::string("tok-of-the-environment-is-ignored"),
       false,
       note,
       "",
       "  \"fail_mode\": \"open\",\n"
       "  \"forward_proxy\": \"{fp}\",\n"
       "  \"hosts\": null,\n"
       "  \"key_file\": \"{key_file}\",\n"
       "  \"server\": \"{server}\",\n"
       "  \"update_url\": \"https://updates.example/manifest.json\"\n"},
      {"empty CA text and a clear-text update URL",
       R"({"hosts":["api.openai.com"],"ca_certificate_pem":"","policy_public_key":""})",
       {"-update-url", "http://updates.example/manifest.json", "-server", server},
       std::string(kTestEnrollToken),
       false,
       "",
       "warning: -update-url ignored (update_url: must be an https:// URL (http:// only for localhost))\n",
       "  \"fail_mode\": \"closed\",\n"
       "  \"forward_proxy\": \"{fp}\",\n"
       "  \"hosts\": [\n    \"api.openai.com\"\n  ],\n"
       "  \"key_file\": \"{key_file}\",\n"
       "  \"server\": \"{server}\"\n"},
  };

  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cloud_->EnrollControl(c.control));
    // A directory two levels below anything that exists: every new level is owner-only.
    const fs::path parent = dir_ / ("enrolled-" + std::to_string(++n));
    const fs::path dir = parent / "Ambertide";
    std::vector<std::string> flags = c.flags;
    flags.insert(flags.end(), {"-dir", dir.string()});
    std::set<std::string> before = DeviceIds();
    RawResult r = Enroll(flags, c.token_env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto device = NewDevice(before);
    ASSERT_TRUE(device);
    const auto& [id, dev] = *device;
    const std::string key = Str(dev.if_contains("key"));
    EXPECT_EQ(Str(dev.if_contains("via")), "token");
    EXPECT_EQ(Str(dev.if_contains("os")), "windows");
    EXPECT_EQ(Str(dev.if_contains("agent_version")), "1.0.0");
    auto host = platform::HostName();
    EXPECT_EQ(Str(dev.if_contains("hostname")), host && !host->empty() ? *host : "unknown");

    EXPECT_EQ(r.out, "enrolled device " + id + "; config written to " + (dir / "agent.json").string() + "\n" +
                         c.note);
    EXPECT_EQ(r.err, c.err);
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(key)));

    std::vector<std::string> want_files = {"agent.json", "device.key"};
    if (c.ca_file) want_files.push_back("org-ca.pem");
    // The platform gives every device a pause secret; it is kept owner-only and never printed.
    want_files.push_back("pause-secret");
    EXPECT_EQ(DirNames(dir), want_files) << "no temporary file may stay behind";
    EXPECT_EQ(FileMode(dir / "pause-secret"), 0600);
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(std::string(TrimSpace(ReadText(dir / "pause-secret"))))));
    EXPECT_EQ(FileMode(parent), 0700);
    EXPECT_EQ(FileMode(dir), 0700);
    EXPECT_EQ(FileMode(dir / "device.key"), 0600);
    EXPECT_EQ(FileMode(dir / "agent.json"), 0600);
    EXPECT_EQ(ReadText(dir / "device.key"), key + "\n");
    if (c.ca_file) {
      EXPECT_EQ(FileMode(dir / "org-ca.pem"), 0644);
      EXPECT_EQ(ReadText(dir / "org-ca.pem"), ca);
    }

    std::string want = "{\n  \"device_id\": \"" + id + "\",\n" + c.members + "}\n";
    for (auto [from, to] :
         std::vector<std::pair<std::string, std::string>>{{"{fp}", cloud_->proxy_url()},
                                                          {"{key_file}", (dir / "device.key").string()},
                                                          {"{pub}", public_key},
                                                          {"{server}", server}}) {
      if (auto at = want.find(from); at != std::string::npos) want.replace(at, from.size(), to);
    }
    const std::string agent_json = ReadText(dir / "agent.json");
    EXPECT_EQ(agent_json, want);
    EXPECT_THAT(agent_json, Not(HasSubstr(key))) << "the device key itself never goes into agent.json";
  }
}

TEST_F(AgentEnrollTest, SecondEnrollmentNeedsForce) {
  const fs::path dir = dir_ / "agent";
  const std::vector<std::string> flags = {"-server", cloud_->api_url(), "-dir", dir.string()};
  RawResult first = Enroll(flags, std::string(kTestEnrollToken));
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string key = ReadText(dir / "device.key");
  const std::string config = ReadText(dir / "agent.json");

  RawResult again = Enroll(flags, std::string(kTestEnrollToken));
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, (dir / "device.key").string() +
                           " already exists - this device is enrolled (use -force to enroll again)\n");
  EXPECT_EQ(ReadText(dir / "device.key"), key);
  EXPECT_EQ(ReadText(dir / "agent.json"), config);

  std::set<std::string> before = DeviceIds();
  std::vector<std::string> forced = flags;
  forced.push_back("-force");
  RawResult third = Enroll(forced, std::string(kTestEnrollToken));
  ASSERT_EQ(third.exit_code, 0) << third.err;
  auto device = NewDevice(before);
  ASSERT_TRUE(device);
  EXPECT_EQ(ReadText(dir / "device.key"), Str(device->second.if_contains("key")) + "\n");
  EXPECT_THAT(ReadText(dir / "agent.json"), HasSubstr("\n  \"device_id\": \"" + device->first + "\",\n"));
}

TEST_F(AgentEnrollTest, RefusalsAndBrokenAnswersAreReportedAndWriteNothing) {
  const std::string server = cloud_->api_url();
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(FreePort());
  struct Case {
    std::string name;
    std::string control;  // /control/enroll body before the run
    std::string token;
    std::string server;
    std::string err;
    bool err_is_prefix = false;
  };
  const std::string missing = "enroll: response is missing the key or forward-proxy URL\n";
  const std::string unreadable = "enroll: unreadable response: unexpected end of JSON input\n";
  const std::vector<Case> cases = {
      {"unknown token", "{}", "tok-unknown", server,
       "enrollment token is invalid, revoked, expired or used up\n"},
      {"refused with code and title",
       R"({"refuse":{"status":403,"code":"enrollment_closed","title":"Enrollment is closed"}})",
       std::string(kTestEnrollToken), server,
       "enroll: platform answered 403 enrollment_closed Enrollment is closed\n"},
      {"platform error", R"({"fault":"server_error"})", std::string(kTestEnrollToken), server,
       "enroll: platform answered 500 internal_error Internal error\n"},
      {"good answer with status 200", R"({"fault":"status_200"})", std::string(kTestEnrollToken), server,
       "enroll: platform answered 200  \n"},
      {"answer over 1 MiB", R"({"fault":"oversized"})", std::string(kTestEnrollToken), server, unreadable},
      {"answer that is not JSON", R"({"fault":"malformed"})", std::string(kTestEnrollToken), server,
       unreadable},
      {"answer without key", R"({"fault":"missing_key"})", std::string(kTestEnrollToken), server, missing},
      {"key of another kind", R"({"fault":"bad_key"})", std::string(kTestEnrollToken), server, missing},
      {"answer without forward proxy", R"({"fault":"missing_forward_proxy"})", std::string(kTestEnrollToken),
       server, missing},
      {"server in clear text off loopback", "{}", std::string(kTestEnrollToken), "http://platform.example",
       "server must be an https:// URL (http:// only for localhost)\n"},
      {"platform unreachable", "{}", std::string(kTestEnrollToken), unreachable,
       "enroll: POST " + unreachable + "/agent/v1/enroll: ", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cloud_->EnrollControl(R"({"fault":null,"refuse":null})"));
    ASSERT_TRUE(cloud_->EnrollControl(c.control));
    const fs::path dir = dir_ / ("refused-" + std::to_string(++n));
    std::set<std::string> before = DeviceIds();
    RawResult r = Enroll({"-server", c.server, "-dir", dir.string()}, c.token);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    if (c.err_is_prefix) {
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(fs::exists(dir)) << "a refused enrollment created its directory";
    // Where the platform did create a device, its key shows nowhere.
    if (auto device = NewDevice(before)) {
      std::string key = Str(device->second.if_contains("key"));
      EXPECT_THAT(r.err, Not(HasSubstr(key.substr(3))));
    }
  }
}

TEST_F(AgentEnrollTest, UsageErrorsExitWith2AndSendNothing) {
  const fs::path default_dir = machine_ / "ProgramData" / "Ambertide";
  const std::string server = cloud_->api_url();
  const fs::path blank = dir_ / "blank-token";
  ASSERT_TRUE(WriteText(blank, " \n\t\n"));
  const fs::path absent = dir_ / "no-such-token";
  const fs::path dir = dir_ / "agent";
  const std::string token(kTestEnrollToken);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> token_env;
    int exit_code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no server", {"-dir", dir.string()}, token, 2, std::string(kNeedsServerAndToken)},
      {"no token",
       {"-server", server, "-dir", dir.string()},
       std::nullopt,
       2,
       std::string(kNeedsServerAndToken)},
      {"empty token in the environment",
       {"-server", server, "-dir", dir.string()},
       "",
       2,
       std::string(kNeedsServerAndToken)},
      {"token file of white space",
       {"-server", server, "-token-file", blank.string(), "-dir", dir.string()},
       token,
       2,
       std::string(kNeedsServerAndToken)},
      {"token file missing",
       {"-server", server, "-token-file", absent.string(), "-dir", dir.string()},
       token,
       2,
       "token-file: open " + absent.string() + ": No such file or directory\n"},
      {"fail mode in capitals",
       {"-server", server, "-fail-mode", "Open", "-dir", dir.string()},
       token,
       2,
       "fail-mode must be closed or open\n"},
      {"unknown flag",
       {"-server", server, "-bogus"},
       token,
       2,
       "flag provided but not defined: -bogus\n" + Usage(default_dir)},
      {"flag without its value",
       {"-dir", dir.string(), "-server"},
       token,
       2,
       "flag needs an argument: -server\n" + Usage(default_dir)},
      {"help", {"-h"}, token, 0, Usage(default_dir)},
  };
  const int64_t requests = EnrollRequests();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawResult r = Enroll(c.args, c.token_env);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(EnrollRequests(), requests) << "a usage error reached the platform";
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(default_dir));
}

TEST_F(AgentEnrollTest, EnrolledDirectoryRunsTheAgent) {
  const fs::path dir = dir_ / "agent";
  std::set<std::string> before = DeviceIds();
  RawResult r = Enroll({"-server", cloud_->api_url(), "-dir", dir.string()}, std::string(kTestEnrollToken));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto device = NewDevice(before);
  ASSERT_TRUE(device);
  const std::string id = device->first;

  // The enrolled configuration as written, on a port of the test's own.
  auto parsed = json::Parse(ReadText(dir / "agent.json"));
  ASSERT_TRUE(parsed && parsed->is_object());
  AgentRun run;
  run.dir = dir;
  run.machine_root = machine_;
  run.config = parsed->as_object();
  Agent* agent = StartAgent(std::move(run));
  ASSERT_NE(agent, nullptr);
  ChildProcess& p = agent->process();
  EXPECT_TRUE(p.WaitForLog("policy_applied", {{"version", "v1"}, {"source", "platform"}}, 10s))
      << p.Transcript();
  auto hb = cloud_->HeartbeatsWhen(
      [&](const boost::json::object& h) {
        const auto* last = h.if_contains("last");
        return last && last->is_object() && Str(last->as_object().if_contains("device_id")) == id;
      },
      10s);
  ASSERT_TRUE(hb) << hb.error().text();
  // The enrolled key went to the forward proxy as the tunnel's credentials.
  ASSERT_TRUE(cloud_->MapToOrigin("api.openai.com"));
  auto t = ConnectThrough(agent->port(), "api.openai.com:443");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->response.status, 200);
  auto stats = cloud_->Stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(Str(stats->at("proxy").as_object().if_contains("last_proxy_authorization")),
            BasicAuth(Str(device->second.if_contains("key"))));
}

}  // namespace
}  // namespace ambertide::harness
