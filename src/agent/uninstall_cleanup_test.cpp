#include "agent/uninstall_cleanup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "platform/testing/test_env.h"
#include "securedir/test_dir.h"

namespace ambertide::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Fake machine operations that record what the cleanup asked for, in order.
struct Recorder {
  std::vector<std::string> calls;
  bool ca_trusted = true;
  std::optional<std::string> fail_untrust;
  std::optional<std::string> fail_env;
  fs::path exe;

  CleanupOps Ops() {
    return CleanupOps{
        .restore_proxy =
            [this](const fs::path&) {
              calls.push_back("restore-proxy");
              return Ok();
            },
        .trusted = [this](const fs::path& pem) -> Result<bool> {
          return pem.filename() == "org-ca.pem" ? ca_trusted : false;
        },
        .untrust = [this](const fs::path& pem) -> Status {
          calls.push_back("untrust " + pem.filename().string());
          if (fail_untrust) return Fail(*fail_untrust);
          return Ok();
        },
        .remove_env = [this](const fs::path&) -> Status {
          calls.push_back("env");
          if (fail_env) return Fail(*fail_env);
          return Ok();
        },
        .executable = [this]() -> Result<fs::path> {
          if (exe.empty()) return Fail("unknown");
          return exe;
        },
        .remove_hooks =
            [this](const fs::path&, const fs::path& agent) {
              calls.push_back("hooks " + agent.filename().string());
              return Ok();
            },
    };
  }
};

struct CleanupRun {
  int code;
  std::string out, err;
};

CleanupRun Cleanup(const fs::path& dir, Recorder& r) {
  std::ostringstream out, err;
  int code = uninstallCleanup(dir, r.Ops(), out, err);
  return {code, out.str(), err.str()};
}

class UninstallCleanupTest : public ::testing::Test {
 protected:
  UninstallCleanupTest() : agent_dir_(tmp_.path() / "Ambertide"), install_(tmp_.path() / "bin") {
    fs::create_directories(agent_dir_);
    fs::create_directories(install_);
    rec_.exe = install_ / "ambertide-agent";
    Write(rec_.exe, "agent");
  }
  static void Write(const fs::path& p, std::string_view data) { std::ofstream(p, std::ios::binary) << data; }

  TestDir tmp_;
  fs::path agent_dir_;
  fs::path install_;
  Recorder rec_;
};

TEST_F(UninstallCleanupTest, UndoesEveryChangeInOrderAndRemovesTheDirectory) {
  Write(agent_dir_ / "proxy-state.json", "{}");
  Write(agent_dir_ / "org-ca.pem", "ca");
  Write(agent_dir_ / "org-ca-next.pem", "next");
  for (std::string name : {".new", ".prev", ".failed", ".prev-123.old"})
    Write(install_ / ("ambertide-agent" + name), "x");
  Write(install_ / "update-pending.json", "{}");
  Write(install_ / "update-failed.json", "[]");
  Write(install_ / "other-file", "kept");

  CleanupRun r = Cleanup(agent_dir_, rec_);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "uninstall-cleanup: done\n");
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(rec_.calls, ElementsAre("restore-proxy", "untrust org-ca.pem", "env", "hooks ambertide-agent"));
  EXPECT_FALSE(fs::exists(agent_dir_));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(install_)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, ElementsAre("ambertide-agent", "other-file"));
}

TEST_F(UninstallCleanupTest, NothingAppliedLeavesOnlyHooksEnvironmentAndTheDirectory) {
  rec_.ca_trusted = false;
  Write(agent_dir_ / "org-ca.pem", "ca");  // present but not trusted: left alone
  CleanupRun r = Cleanup(agent_dir_, rec_);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "uninstall-cleanup: done\n");
  EXPECT_THAT(rec_.calls, ElementsAre("env", "hooks ambertide-agent"));
  EXPECT_FALSE(fs::exists(agent_dir_));
}

TEST_F(UninstallCleanupTest, AnUnknownExecutableSkipsTheHooksWithoutAMessage) {
  rec_.exe.clear();
  CleanupRun r = Cleanup(agent_dir_, rec_);
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(rec_.calls, ElementsAre("env"));
  EXPECT_EQ(r.err, "");
}

TEST_F(UninstallCleanupTest, FailedStepsAreReportedAndTheRestStillRuns) {
  Write(agent_dir_ / "org-ca.pem", "ca");
  rec_.fail_untrust = "certutil failed";
  rec_.fail_env = "registry denied";
  CleanupRun r = Cleanup(agent_dir_, rec_);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "uninstall-cleanup: untrust-ca: certutil failed\n"
            "uninstall-cleanup: developer-tools-env: registry denied\n");
  EXPECT_THAT(rec_.calls, ElementsAre("untrust org-ca.pem", "env", "hooks ambertide-agent"));
  EXPECT_FALSE(fs::exists(agent_dir_));
}

TEST_F(UninstallCleanupTest, RefusesDirectoriesThatAreNotTheAgentsAndTouchesNothing) {
  fs::path other = tmp_.path() / "Documents";
  fs::create_directories(other);
  Write(other / "proxy-state.json", "{}");
  fs::path file = tmp_.path() / "x" / "ambertide";
  fs::create_directories(file.parent_path());
  Write(file, "a file");
  fs::path link = tmp_.path() / "y" / "Ambertide";
  fs::create_directories(link.parent_path());
  std::vector<fs::path> dirs = {other, file, fs::path("/"), fs::path("")};
  bool linked = platform::testing::MakeSymlink(other, link);
  if (linked) dirs.push_back(link);

  for (const fs::path& dir : dirs) {
    SCOPED_TRACE(dir.string());
    Recorder rec;
    rec.exe = rec_.exe;
    CleanupRun r = Cleanup(dir, rec);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "uninstall-cleanup: refusing to remove " + dir.string() + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(rec.calls.empty());
  }
  EXPECT_TRUE(fs::exists(other / "proxy-state.json"));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::is_symlink(link), linked);
  EXPECT_TRUE(fs::exists(rec_.exe.string() + ""));
}

TEST_F(UninstallCleanupTest, AcceptsAnyCaseAndATrailingSeparator) {
  fs::path upper = tmp_.path() / "p" / "AMBERTIDE";
  fs::create_directories(upper);
  CleanupRun r = Cleanup(upper.string() + "/", rec_);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(upper));
}

TEST_F(UninstallCleanupTest, LinksInsideTheDirectoryAreRemovedNotFollowed) {
  fs::path outside = tmp_.path() / "outside";
  fs::create_directories(outside / "deep");
  Write(outside / "keep.txt", "keep");
  Write(outside / "deep" / "keep2.txt", "keep");
  if (!platform::testing::MakeSymlink(outside, agent_dir_ / "dirlink")) {
    GTEST_SKIP() << "this system makes no symbolic links for this process";
  }
  ASSERT_TRUE(platform::testing::MakeSymlink(outside / "keep.txt", agent_dir_ / "filelink"));
  fs::create_directories(agent_dir_ / "reports");
  ASSERT_TRUE(platform::testing::MakeSymlink(outside / "deep", agent_dir_ / "reports" / "nested"));

  CleanupRun r = Cleanup(agent_dir_, rec_);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(agent_dir_));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(outside / "deep" / "keep2.txt"));
}

}  // namespace
}  // namespace ambertide::agent
