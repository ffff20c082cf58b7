// The Windows build of the agent (build/windows, cross-compiled with mingw-w64) run under Wine beside this
// build's agent: its one-shot printouts must be the same bytes. Skipped when there is no Windows build or no
// Wine; scripts/windows-test builds the agent there.
#include <gtest/gtest.h>

#include <fstream>

#include "harness/agent.h"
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

class WindowsAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (AgentProgram().empty()) GTEST_SKIP() << "the agent is not part of this build";
    if (!fs::exists(WindowsAgent())) GTEST_SKIP() << "no Windows build at " << WindowsAgent();
    if (!HaveWine()) GTEST_SKIP() << "no Wine";
  }

  // Runs both agents with the same arguments (paths given once for each side) and compares what they print.
  void ExpectSameOutput(const std::vector<std::string>& linux_args, const std::vector<std::string>& windows_args) {
    auto lin = RunAgentRaw(linux_args, AgentEnv(dir_ / "machine"), dir_.path());
    ASSERT_TRUE(lin) << lin.error().text();
    // The Windows build's own Wine prefix, which its tests boot as well.
    std::vector<std::string> argv = {(kSourceDir / "scripts" / "wine-run").string(), "--prefix",
                                     (kSourceDir / "build" / "windows" / "wineprefix").string(),
                                     WindowsAgent().string()};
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

}  // namespace
}  // namespace ambertide::harness
