#include "securedir/securedir.h"

#include <gtest/gtest.h>

#include "platform/testing/test_env.h"
#include "securedir/test_dir.h"

namespace ambertide::securedir {
namespace {

namespace fs = std::filesystem;

TEST(CreateTest, EveryNewLevelIsOwnerOnly) {
  TestDir tmp;
  fs::path dir = tmp.path() / "ProgramData" / "Vendor" / "Ambertide";
  ASSERT_TRUE(Create(dir));
  for (fs::path p = dir; p != tmp.path(); p = p.parent_path()) {
    SCOPED_TRACE(p.string());
    EXPECT_TRUE(fs::is_directory(p));
    if (platform::testing::kHasModeBits) {
      EXPECT_EQ(Mode(p), 0700u);
    }
  }
}

TEST(CreateTest, RestrictsAnExistingDirectoryButMkdirAllLeavesItAlone) {
  TestDir tmp;
  fs::path dir = tmp.path() / "open";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms(0755), fs::perm_options::replace);
  ASSERT_TRUE(MkdirAll(dir));
  if (platform::testing::kHasModeBits) {
    EXPECT_EQ(Mode(dir), 0755u);
  }
  ASSERT_TRUE(Create(dir));
  if (platform::testing::kHasModeBits) {
    EXPECT_EQ(Mode(dir), 0700u);
  }
}

TEST(CreateTest, FailsOnAFileInTheWay) {
  TestDir tmp;
  WriteAll(tmp.path() / "file", "x");
  EXPECT_FALSE(Create(tmp.path() / "file"));
  EXPECT_FALSE(Create(tmp.path() / "file" / "below"));
}

}  // namespace
}  // namespace ambertide::securedir
