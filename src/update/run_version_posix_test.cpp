#include <gtest/gtest.h>

#include <filesystem>

#include "base/ctx.h"
#include "securedir/test_dir.h"
#include "update/run_version.h"

namespace ambertide::update {
namespace {

namespace fs = std::filesystem;

// The real run of a staged file: a script stands in for an executable.
class RunVersionTest : public ::testing::Test {
 protected:
  fs::path Script(std::string_view name, std::string_view body) {
    auto p = dir_.Write(std::string(name), "#!/bin/sh\n" + std::string(body) + "\n");
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  TestDir dir_;
};

TEST_F(RunVersionTest, AnswersStandardOutputOnly) {
  auto p = Script("good", R"(echo "$1"; echo noise >&2; echo 2.0.0)");
  auto out = RunVersion(Ctx::Background(), p);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "-version\n2.0.0\n");
}

TEST_F(RunVersionTest, FailsForCrashesExitCodesAndFilesThatDoNotStart) {
  EXPECT_FALSE(RunVersion(Ctx::Background(), Script("crash", "kill -SEGV $$")));
  auto exit3 = RunVersion(Ctx::Background(), Script("exit3", "echo 2.0.0; exit 3"));
  ASSERT_FALSE(exit3);
  EXPECT_EQ(exit3.error().text(), "exit3 -version: exit status 3");
  EXPECT_FALSE(RunVersion(Ctx::Background(), dir_.path() / "missing"));
  auto not_exec = dir_.Write("plain", "2.0.0");
  EXPECT_FALSE(RunVersion(Ctx::Background(), not_exec));
}

TEST_F(RunVersionTest, EndsWithTheContext) {
  Ctx ctx = Ctx::WithCancel(Ctx::Background());
  ctx.Cancel();
  EXPECT_FALSE(RunVersion(ctx, Script("slow", "sleep 30; echo 2.0.0")));
}

}  // namespace
}  // namespace ambertide::update
