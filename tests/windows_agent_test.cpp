// The Windows build of the agent (build/windows, cross-compiled with mingw-w64) run under Wine beside this
// build's agent: its one-shot printouts must be the same bytes, and it steers a tunnel through the devcloud
// forward proxy as this build's agent does. Skipped when there is no Windows build or no Wine;
// scripts/windows-test builds the agent there.
#include <gtest/gtest.h>

#include <fstream>

#include "base/json_writer.h"
#include "harness/agent.h"
#include "harness/files.h"
#include "harness/log_match.h"
#include "harness/temp_dir.h"

namespace ambertide::harness {
namespace {

namespace fs = std::filesystem;

const fs::path kSourceDir = AMBERTIDE_SOURCE_DIR;

// The Windows agent: AMBERTIDE_WINDOWS_AGENT when set, else the windows preset's build.
fs::path WindowsAgent() {
  if (const char* p = std::getenv("AMBERTIDE_WINDOWS_AGENT"); p != nullptr && *p != '\0') return p;
  return kSourceDir / "build" / "windows" / "src" / "agent" / "ambertide-agent.exe";
}

bool HaveWine() {
  auto r = RunCommand({"/bin/sh", "-c", "command -v wine64 || test -x /usr/lib/wine/wine64"}, 10s);
  return r && r->exit_code == 0;
}

// The path as Wine's programs see it: the Unix root is drive Z.
std::string WinePath(const fs::path& p) {
  std::string s = "Z:" + p.string();
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

// Why the Windows agent cannot run here, or empty when it can.
std::string WindowsAgentMissing() {
  if (AgentProgram().empty()) return "the agent is not part of this build";
  if (!fs::exists(WindowsAgent())) return "no Windows build at " + WindowsAgent().string();
  if (!HaveWine()) return "no Wine";
  return {};
}

// scripts/wine-run with the Windows build's own Wine prefix (which its tests boot as well), then the agent.
std::vector<std::string> WineAgentCommand() {
  return {(kSourceDir / "scripts" / "wine-run").string(), "--prefix",
          (kSourceDir / "build" / "windows" / "wineprefix").string(), WindowsAgent().string()};
}

class WindowsAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = WindowsAgentMissing(); !why.empty()) GTEST_SKIP() << why;
  }

  // Runs both agents with the same arguments (paths given once for each side) and compares what they print.
  void ExpectSameOutput(const std::vector<std::string>& linux_args, const std::vector<std::string>& windows_args) {
    auto lin = RunAgentRaw(linux_args, AgentEnv(dir_ / "machine"), dir_.path());
    ASSERT_TRUE(lin) << lin.error().text();
    std::vector<std::string> argv = WineAgentCommand();
    argv.insert(argv.end(), windows_args.begin(), windows_args.end());
    // The first run boots the Wine prefix, which takes about a minute.
    auto win = RunCommand(argv, 300s, {{"AMBERTIDE_NO_SUPERVISOR", "1"}});
    ASSERT_TRUE(win) << win.error().text();
    EXPECT_EQ(win->exit_code, lin->exit_code) << win->err;
    EXPECT_EQ(win->out, lin->out);
    EXPECT_FALSE(lin->out.empty());
  }

  TempDir dir_;
};

TEST_F(WindowsAgentTest, VersionAndPacPrintoutsAreTheLinuxBuildsBytes) {
  ExpectSameOutput({"-version"}, {"-version"});
  for (std::string mode : {"closed", "open"}) {
    SCOPED_TRACE(mode);
    fs::path cfg = dir_ / ("agent-" + mode + ".json");
    std::ofstream(cfg, std::ios::binary)
        << R"({"listen":"127.0.0.2:4000","forward_proxy":"http://127.0.0.1:9","key":"at_k",)"
        << R"("hosts":["API.OpenAI.com.","*.ai.example","r&d.example","claude.ai"],"fail_mode":")" << mode
        << R"("})";
    ExpectSameOutput({"-config", cfg.string(), "-print-pac"}, {"-config", WinePath(cfg), "-print-pac"});
  }
}

class WindowsAgentSteeringTest : public AgentTest {
 protected:
  void SetUp() override {
    if (auto why = WindowsAgentMissing(); !why.empty()) GTEST_SKIP() << why;
    AgentTest::SetUp();
  }
};

TEST_F(WindowsAgentSteeringTest, ATunnelToASteeredHostGoesThroughTheForwardProxy) {
  auto curl = RunCommand({"curl", "--version"}, 10s);
  if (!curl || curl->exit_code != 0) GTEST_SKIP() << "curl is not installed";
  ASSERT_TRUE(cloud_->MapToOrigin(kAiHost));
  uint16_t port = FreePort();
  boost::json::object cfg = BaseConfig();
  cfg["listen"] = "127.0.0.1:" + std::to_string(port);
  fs::path agent_dir = dir_ / "agent";
  fs::create_directories(agent_dir);
  ASSERT_TRUE(WriteText(agent_dir / "agent.json", json::Write(cfg)));

  ProcessOptions po;
  std::vector<std::string> cmd = WineAgentCommand();
  po.program = cmd[0];
  po.args.assign(cmd.begin() + 1, cmd.end());
  po.args.insert(po.args.end(), {"-config", WinePath(agent_dir / "agent.json")});
  // A console run of the run loop, with a pipe name of its own.
  po.env = {{"AMBERTIDE_NO_SUPERVISOR", "1"},
            {"AMBERTIDE_AGENT_KEY", std::nullopt},
            {"AMBERTIDE_AGENT_PIPE", R"(\\.\pipe\ambertide-test-)" + std::to_string(port)}};
  po.log_dir = dir_.path();
  po.name = "windows-agent";
  auto agent = ChildProcess::Start(std::move(po));
  ASSERT_TRUE(agent) << agent.error().text();
  // Starting a Wine process (and, the first time, its prefix) is slow.
  ASSERT_TRUE((*agent)->WaitForLog("started", {}, 180s)) << (*agent)->Transcript();

  for (std::string path : {"/v1/models", "/v1/chat/completions"}) {
    auto r = RunCommand({"curl", "-sS", "--max-time", "30", "--proxy", "http://127.0.0.1:" + std::to_string(port),
                         "--cacert", cloud_->ca_pem().string(), "https://" + std::string(kAiHost) + path});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exit_code, 0) << r->err << (*agent)->Transcript();
    EXPECT_EQ(r->out, "origin " + std::string(kAiHost) + " GET " + path + "\n");
  }
  auto stats = cloud_->Stats();
  ASSERT_TRUE(stats) << stats.error().text();
  const auto& proxy = stats->at("proxy").as_object();
  EXPECT_EQ(proxy.at("last_proxy_authorization"), boost::json::value(BasicAuth(kTestKey)));
  EXPECT_EQ(proxy.at("last_target"), boost::json::value(std::string(kAiHost) + ":443"));
  EXPECT_EQ(proxy.at("tunnels_opened").as_int64(), 2);
  EXPECT_TRUE((*agent)->WaitForLog("tunnel_closed", {{"host", boost::json::string(kAiHost)}}, 10s));
  (*agent)->Kill();
}

}  // namespace
}  // namespace ambertide::harness
