#include <gtest/gtest.h>
#include <stdlib.h>

#include "tray/shell/desktop.h"
#include "tray/shell/instance_lock.h"
#include "tray/shell/window_process.h"

namespace ambertide::tray::shell {
namespace {

TEST(InstanceLockTest, OneHolderPerNameUntilReleased) {
  std::string dir = ::testing::TempDir() + "/lock-test";
  std::filesystem::create_directories(dir);
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  Locked first = LockNamed("tray");
  ASSERT_EQ(first.outcome, LockOutcome::kHeld) << first.error.text();
  EXPECT_EQ(LockNamed("tray").outcome, LockOutcome::kTaken);
  Locked other = LockNamed("window-popover");
  EXPECT_EQ(other.outcome, LockOutcome::kHeld);
  EXPECT_TRUE(std::filesystem::exists(dir + "/Ambertide-tray.lock"));
  first.lock.reset();
  EXPECT_EQ(LockNamed("tray").outcome, LockOutcome::kHeld);
}

TEST(DesktopTest, OnlyWebAddressesAreOpened) {
  struct Case {
    std::string url;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"https://help.example.com/a?b=c", true},
                                         {"http://portal.example/", true},
                                         {"-https://x", false},
                                         {"file:///etc/passwd", false},
                                         {"https://a b", false},
                                         {"https://a\nb", false},
                                         {"javascript:alert(1)", false},
                                         {"", false}}) {
    EXPECT_EQ(IsOpenableURL(c.url), c.ok) << c.url;
  }
  EXPECT_FALSE(OpenWebPage("file:///etc/passwd"));
}

TEST(WindowProcessTest, WritesToInputWaitsAndKills) {
  auto cat = StartProcess("/bin/sh", {"-c", "read line; test \"$line\" = show"}, true);
  ASSERT_TRUE(cat) << cat.error().text();
  EXPECT_GT((*cat)->Pid(), 0);
  ASSERT_TRUE((*cat)->Write("show\n"));
  (*cat)->Wait();
  (*cat)->Kill();  // nothing once reaped
  auto sleeper = StartProcess("sleep", {"30"}, false);
  ASSERT_TRUE(sleeper);
  EXPECT_FALSE((*sleeper)->Write("x")) << "no pipe without stdin_pipe";
  (*sleeper)->Kill();
  (*sleeper)->Wait();
  EXPECT_FALSE(StartProcess("/nonexistent/program", {}, false));
}

}  // namespace
}  // namespace ambertide::tray::shell
