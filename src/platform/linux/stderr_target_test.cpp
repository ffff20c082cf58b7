#include "platform/stderr_target.h"

#include <gtest/gtest.h>

#include "platform/stderr_redirect.h"
#include "securedir/test_dir.h"

namespace ambertide::platform {
namespace {

TEST(StderrTargetTest, TellsTheFileStandardErrorWritesIntoFromAnyOther) {
  TestDir dir;
  auto log = dir.Write("agent.log", "");
  auto other = dir.Write("other.log", "");
  EXPECT_FALSE(StderrWritesTo(log));
  {
    auto redirect = RedirectStderr(log);
    ASSERT_TRUE(redirect) << redirect.error().text();
    EXPECT_TRUE(StderrWritesTo(log));
    EXPECT_FALSE(StderrWritesTo(other));
    EXPECT_FALSE(StderrWritesTo(dir.path() / "missing.log"));
  }
  EXPECT_FALSE(StderrWritesTo(log)) << "standard error is back where it was";
}

}  // namespace
}  // namespace ambertide::platform
