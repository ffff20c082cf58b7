// What the installer keeps of a user's file that only a POSIX system expresses: its owner and mode bits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "codinghooks/installer.h"
#include "codinghooks/testing/test_home.h"

namespace ambertide::codinghooks {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;
using testing::TestHome;
using testing::WriteAll;

Spec Enforce(std::vector<std::string> tools) {
  return {.Mode = "enforce",
          .Tools = std::move(tools),
          .Agent = "C:\\Program Files\\Ambertide\\ambertide-agent.exe",
          .FailClosed = true};
}

TEST(ApplyTest, AFileOfAnotherUserIsNeverReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  TestHome home;
  fs::path foreign = home.path() / "foreign.json";
  WriteAll(foreign, "{}");
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  fs::path file = File(home.path(), "claude_code");
  fs::create_directories(file.parent_path());
  fs::create_symlink(foreign, file);
  EXPECT_EQ(applyTool(home.path(), "claude_code", Enforce({"claude_code"})),
            (ToolResult{"failed", false, "unreadable"}));
  EXPECT_EQ(ReadAll(foreign), "{}");
}

TEST(ApplyTest, ExistingPermissionsAreKept) {
  TestHome home;
  fs::path file = File(home.path(), "codex");
  WriteAll(file, "{}");
  fs::permissions(
      file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ASSERT_EQ(applyTool(home.path(), "codex", Enforce({"codex"})).State, "installed");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    EXPECT_EQ(e.path().filename(), "hooks.json");  // no temporary file left behind
  }
}

}  // namespace
}  // namespace ambertide::codinghooks
