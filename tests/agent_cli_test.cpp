// ambertide-agent's one-shot faces as a process: the version and PAC printouts, configuration errors with
// their exit code and log line, and the subcommands of this build.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "harness/agent.h"
#include "harness/log_match.h"
#include "harness/temp_dir.h"

namespace ambertide::harness {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class AgentCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (AgentProgram().empty()) GTEST_SKIP() << "the agent is not part of this build";
    fs::create_directories(machine_);
  }

  void WriteConfig(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }

  RawResult Run(const std::vector<std::string>& args, const EnvChanges& extra = {}) {
    EnvChanges env = AgentEnv(machine_);
    for (const auto& [k, v] : extra) env[k] = v;
    auto r = RunAgentRaw(args, env, dir_.path());
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : RawResult{};
  }

  // The "error" of the "config" log line, or a note saying why there is none.
  static std::string ConfigError(const std::string& err) {
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
      auto obj = ParseLogLine(line);
      if (!obj || !LogMatches(*obj, "config", {{"level", "ERROR"}})) continue;
      const auto* e = obj->if_contains("error");
      return e && e->is_string() ? std::string(e->get_string()) : "<config line without an error text>";
    }
    return "<no config line in: " + err + ">";
  }

  TempDir dir_;
  fs::path machine_ = dir_ / "machine";
};

TEST_F(AgentCliTest, VersionPrintsExactlyTheVersionLine) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-version"},
           {"--version"},
           {"-version", "-config", (dir_ / "missing" / "agent.json").string()}}) {
    RawResult r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(r.out, "1.0.0\n") << ::testing::PrintToString(args);
  }
}

TEST_F(AgentCliTest, PrintPacPrintsThePacAsItIs) {
  constexpr std::string_view kScript =
      "function steered(h) {\n"
      "  var own = Object.prototype.hasOwnProperty;\n"
      "  if (own.call(KEEP_DIRECT, h)) return false;\n"
      "  if (own.call(HOSTS, h)) return true;\n"
      "  for (var i = h.indexOf(\".\"); i >= 0; i = h.indexOf(\".\", i + 1)) {\n"
      "    if (own.call(SUFFIXES, h.substring(i))) return true;\n"
      "  }\n"
      "  return false;\n"
      "}\n"
      "function FindProxyForURL(url, host) {\n"
      "  var h = host.toLowerCase();\n"
      "  if (h.charAt(h.length - 1) == \".\") h = h.substring(0, h.length - 1);\n"
      "  if (!steered(h)) return \"DIRECT\";\n";
  struct Case {
    std::string fail_mode;
    std::string answer;
  };
  for (const auto& c :
       std::vector<Case>{{"closed", "PROXY 127.0.0.2:4000"}, {"open", "PROXY 127.0.0.2:4000; DIRECT"}}) {
    fs::path cfg = dir_ / ("pac-" + c.fail_mode + ".json");
    WriteConfig(cfg, R"({"listen":"127.0.0.2:4000","forward_proxy":"http://127.0.0.1:9","key":"at_k",)"
                     R"("hosts":["API.OpenAI.com.","*.ai.example","r&d.example","api.openai.com"],)"
                     R"("fail_mode":")" +
                         c.fail_mode + R"("})");
    // The system proxy flag must not matter to a printout.
    RawResult r = Run({"-config", cfg.string(), "-print-pac", "-system-proxy"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string want =
        "// Ambertide agent: steer AI hosts to the local agent, everything else DIRECT.\n"
        "var HOSTS = {\"api.openai.com\":true,\"r\\u0026d.example\":true};\n"
        "var SUFFIXES = {\".ai.example\":true};\n"
        "var KEEP_DIRECT = {};\n" +
        std::string(kScript) + "  return \"" + c.answer + "\";\n}\n";
    EXPECT_EQ(r.out, want) << c.fail_mode;
  }
  EXPECT_FALSE(fs::exists(machine_ / "registry.json")) << "a printout touched the system proxy";
}

TEST_F(AgentCliTest, ConfigurationErrorsAreLoggedAndExitWith2) {
  constexpr std::string_view kKeyError =
      "key: a Ambertide key (at_...) is required, via key, key_file or AMBERTIDE_AGENT_KEY";
  constexpr std::string_view kListenError =
      "listen: must be a loopback IP address - the agent is never reachable from the network";
  constexpr std::string_view kProxyError =
      "forward_proxy: must be http(s)://host[:port] without credentials or path";
  struct Case {
    std::string name;
    std::string members;  // agent.json members after the opening brace; "{fp}" is a valid forward proxy
    std::string want;     // "{path}" stands for the configuration path
    EnvChanges env = {};
    bool prefix = false;  // the decoder's own message follows want
  };
  const std::string fp = R"("forward_proxy":"http://127.0.0.1:9","key":"at_cli")";
  const std::vector<Case> cases = {
      {"listen without port", R"("listen":"127.0.0.1",)" + fp,
       "listen: address 127.0.0.1: missing port in address"},
      {"listen on localhost", R"("listen":"localhost:3129",)" + fp, std::string(kListenError)},
      {"listen on a LAN address", R"("listen":"192.0.2.7:3129",)" + fp, std::string(kListenError)},
      {"forward proxy of another scheme", R"("forward_proxy":"ftp://proxy.example:21","key":"at_cli")",
       std::string(kProxyError)},
      {"forward proxy with a path", R"("forward_proxy":"http://proxy.example:8080/mask","key":"at_cli")",
       std::string(kProxyError)},
      {"forward proxy missing", R"("key":"at_cli")", std::string(kProxyError)},
      {"forward proxy with credentials",
       R"("forward_proxy":"http://user:pw@proxy.example:8080","key":"at_cli")", std::string(kProxyError)},
      {"server in clear text", fp + R"(,"server":"http://platform.example")",
       "server: must be an https:// URL (http:// only for localhost)"},
      {"update URL in clear text", fp + R"(,"update_url":"http://updates.example/manifest.json")",
       "update_url: must be an https:// URL (http:// only for localhost)"},
      {"update check above a day", fp + R"(,"update_check_minutes":1441)", "update_check_minutes: 1 to 1440"},
      {"update check negative", fp + R"(,"update_check_minutes":-1)", "update_check_minutes: 1 to 1440"},
      {"key missing", R"("forward_proxy":"http://127.0.0.1:9")", std::string(kKeyError)},
      {"key with a colon", R"("forward_proxy":"http://127.0.0.1:9","key":"at_a:b")", std::string(kKeyError)},
      {"key with a space", R"("forward_proxy":"http://127.0.0.1:9","key":"at_a b")", std::string(kKeyError)},
      {"key of another kind", R"("forward_proxy":"http://127.0.0.1:9","key":"xx_key")",
       std::string(kKeyError)},
      {"key from the environment wins", fp, std::string(kKeyError), {{"AMBERTIDE_AGENT_KEY", "not_a_key"}}},
      {"wildcard of a top-level domain", fp + R"(,"hosts":["api.openai.com","*.COM"])",
       R"(hosts: "*.COM" is not a *.suffix pattern of a domain)"},
      {"host with a path", fp + R"(,"hosts":["api.example/v1"])",
       R"(hosts: "api.example/v1" is not a plain host name)"},
      {"port above range", fp + R"(,"ports":[443,65536])", "ports: 65536 is out of range"},
      {"port zero", fp + R"(,"ports":[0])", "ports: 0 is out of range"},
      {"unknown fail mode", fp + R"(,"fail_mode":"half")", R"(fail_mode: "half" is not "closed" or "open")"},
      {"first error wins", R"("listen":"localhost:1",)" + fp + R"(,"fail_mode":"half")",
       std::string(kListenError)},
      {"unknown key", fp + R"(,"lisen":"127.0.0.1:3129")", R"({path}: json: unknown field "lisen")"},
      {"wrong JSON type", fp + R"(,"ports":"443")", "{path}: ", {}, true},
      {"wrong JSON type of a flag", fp + R"(,"developer_tools":"yes")", "{path}: ", {}, true},
  };
  fs::path cfg = dir_ / "agent.json";
  for (const auto& c : cases) {
    WriteConfig(cfg, "{" + c.members + "}");
    RawResult r = Run({"-config", cfg.string()}, c.env);
    EXPECT_EQ(r.exit_code, 2) << c.name << "\n" << r.err;
    std::string want = c.want;
    if (auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, cfg.string());
    std::string got = ConfigError(r.err);
    if (c.prefix) {
      EXPECT_THAT(got, StartsWith(want)) << c.name;
      EXPECT_THAT(got, HasSubstr("json: ")) << c.name;
    } else {
      EXPECT_EQ(got, want) << c.name;
    }
    EXPECT_EQ(r.out, "") << c.name;
  }
}

TEST_F(AgentCliTest, MissingConfigurationUnderAnotherNameIsAnError) {
  // Only a missing "agent.json" means "not enrolled yet"; any other name is a broken command line.
  fs::path cfg = dir_ / "other.json";
  RawResult r = Run({"-config", cfg.string()});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_THAT(ConfigError(r.err), HasSubstr(cfg.string()));
}

TEST_F(AgentCliTest, RestoreProxyWithoutStateIsDone) {
  fs::path agent_dir = dir_ / "agentdir";
  fs::create_directories(agent_dir);
  RawResult r = Run({"restore-proxy", "-dir", agent_dir.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "restore-proxy: done\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(machine_ / "registry.json")) << "nothing to restore, yet the registry was written";
  EXPECT_FALSE(fs::exists(agent_dir / "proxy-state.json"));
}

TEST_F(AgentCliTest, SubcommandMissingFromThisBuildFailsWithOneLine) {
  RawResult r = Run({"install-service"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "not one line: " << r.err;
  EXPECT_THAT(r.err, HasSubstr("install-service"));
}

}  // namespace
}  // namespace ambertide::harness
