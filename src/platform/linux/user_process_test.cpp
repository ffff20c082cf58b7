#include "platform/user_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "platform/linux/user_switch.h"

namespace ambertide::platform {
namespace {

namespace fs = std::filesystem;

TEST(UserSwitchTest, Decision) {
  struct Case {
    uint32_t euid, target;
    UserSwitch want;
  };
  for (const auto& c : std::vector<Case>{{0, 0, UserSwitch::kSelf},
                                         {0, 1000, UserSwitch::kSwitch},
                                         {1000, 1000, UserSwitch::kSelf},
                                         {1000, 1001, UserSwitch::kRefuse},
                                         {1000, 0, UserSwitch::kRefuse}}) {
    EXPECT_EQ(DecideUserSwitch(c.euid, c.target), c.want) << c.euid << " -> " << c.target;
  }
}

UserToken Me() {
  UserToken t;
  t.uid = ::geteuid();
  t.gid = ::getegid();
  t.home = fs::temp_directory_path();
  t.env = {{"AMBERTIDE_TEST_VAR", "from the user's environment"}};
  return t;
}

TEST(RunAsUserTest, PassesInputAndCapturesOutput) {
  auto r =
      RunAsUser(Ctx::Background(), Me(), {.program = "/bin/cat", .args = {}, .cwd = "/", .input = "hello\n"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->output, "hello\n");
}

TEST(RunAsUserTest, UsersEnvironmentAndFolder) {
  auto r = RunAsUser(Ctx::Background(), Me(),
                     {.program = "/bin/sh",
                      .args = {"-c", "pwd; echo \"$AMBERTIDE_TEST_VAR\"; echo \"$HOME\"; exit 3"},
                      .cwd = "/tmp"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->output, "/tmp\nfrom the user's environment\n" + fs::temp_directory_path().string() + "\n");
}

TEST(RunAsUserTest, OutputBeyondTheLimitIsDiscarded) {
  auto r =
      RunAsUser(Ctx::Background(), Me(),
                {.program = "/bin/sh", .args = {"-c", "head -c 200000 /dev/zero"}, .output_limit = 1000});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->output.size(), 1000u);
}

TEST(RunAsUserTest, MissingProgramAndEndedContext) {
  auto r = RunAsUser(Ctx::Background(), Me(), {.program = "/nonexistent/program"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("No such file"), std::string::npos);

  Ctx ctx = Ctx::WithTimeout(Ctx::Background(), std::chrono::milliseconds(50));
  auto hung = RunAsUser(ctx, Me(), {.program = "/bin/sleep", .args = {"600"}});
  ASSERT_FALSE(hung);
  EXPECT_TRUE(Is(hung.error(), kErrDeadlineExceeded));
}

TEST(RunAsUserTest, RootSwitchesToTheUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root switches users";
  UserToken nobody{.uid = 65534, .gid = 65534, .groups = {65534}, .name = "nobody", .home = "/"};
  auto r = RunAsUser(Ctx::Background(), nobody,
                     {.program = "/bin/sh", .args = {"-c", "id -u; id -g; id -G"}, .cwd = "/"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->output, "65534\n65534\n65534\n");
}

TEST(RunAsUserTest, UnprivilegedProcessesAreRefused) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may switch";
  UserToken other = Me();
  other.uid = ::geteuid() + 1;
  EXPECT_FALSE(RunAsUser(Ctx::Background(), other, {.program = "/bin/true"}));
}

}  // namespace
}  // namespace ambertide::platform
