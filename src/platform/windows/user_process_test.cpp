// Programs run as a user under Wine, with this process's own token standing for the user's: input and
// outputs, the user's folder and environment (and nothing of ours), the output limit, and the ends of a run
// that cannot start or whose context ends.
#include "platform/user_process.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/testing/test_env.h"
#include "platform/windows/testing/standin.h"
#include "securedir/test_dir.h"

namespace ambertide::platform {
namespace {

using namespace std::chrono_literals;

UserToken OwnToken(std::map<std::string, std::string> env = {}) {
  HANDLE h = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &h));
  UserToken t;
  t.name = CurrentUser().name;
  t.env = std::move(env);
  t.handle = std::shared_ptr<void>(h, [](void* p) { CloseHandle(p); });
  return t;
}

UserProcess Standin(std::vector<std::string> args) {
  return UserProcess{.program = testing::StandinPath(L"child_standin.exe"), .args = std::move(args)};
}

TEST(WinRunAsUser, InputOutputsFolderAndTheUsersOwnEnvironment) {
  TestDir dir;
  // A variable of the service itself must not reach the user's program.
  testing::ScopedEnv ours("AMBERTIDE_TEST_VAR", "the service's");
  UserProcess proc = Standin({"user"});
  proc.cwd = dir.path();
  proc.input = std::string(100000, 'i') + "\nend";  // more than a pipe holds: written as the child reads
  proc.output_limit = 1 << 20;
  auto r = RunAsUser(Ctx::Background(), OwnToken(), proc);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exit_code, 4);
  EXPECT_TRUE(r->output == dir.path().string() + "\n\n" + proc.input) << r->output.substr(0, 200);
  EXPECT_EQ(r->errors, "to stderr\n");

  r = RunAsUser(Ctx::Background(), OwnToken({{"AMBERTIDE_TEST_VAR", "the user's"}}), proc);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->output == dir.path().string() + "\nthe user's\n" + proc.input) << r->output.substr(0, 200);
}

TEST(WinRunAsUser, OutputBeyondTheLimitIsReadAndDropped) {
  UserProcess proc = Standin({"flood", "300000"});
  proc.output_limit = 1000;
  auto r = RunAsUser(Ctx::Background(), OwnToken(), proc);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->output, std::string(1000, 'x'));
}

TEST(WinRunAsUser, RunsThatCannotStartOrWhoseContextEnds) {
  UserProcess missing{.program = testing::StandinPath(L"no-such-program.exe")};
  auto r = RunAsUser(Ctx::Background(), OwnToken(), missing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("run as user: start ")) << r.error().text();

  r = RunAsUser(Ctx::Background(), UserToken{.name = "ana"}, Standin({"user"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "run as user: no token for ana");

  Ctx ended = Ctx::WithCancel(Ctx::Background());
  ended.Cancel();
  r = RunAsUser(ended, OwnToken(), Standin({"user"}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrCanceled)) << r.error().text();

  // A program that outlasts the context is killed at its end.
  auto started = std::chrono::steady_clock::now();
  r = RunAsUser(Ctx::WithTimeout(Ctx::Background(), 300ms), OwnToken(), Standin({"sleep", "20000"}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrDeadlineExceeded)) << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
}  // namespace ambertide::platform
