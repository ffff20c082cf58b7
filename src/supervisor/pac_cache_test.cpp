#include "supervisor/pac_cache.h"

#include <gtest/gtest.h>

#include "platform/testing/test_env.h"
#include "securedir/test_dir.h"

namespace ambertide::supervisor {
namespace {

TEST(PacCacheTest, WritesOwnerOnlyInANewOwnerOnlyFolderAndReadsBack) {
  TestDir dir;
  auto path = dir.path() / "Ambertide" / std::string(kPacCacheFile);
  EXPECT_FALSE(LoadPacCache(path));
  const std::string pac("function FindProxyForURL(u, h) {\r\n\treturn \"DIRECT\";\0}", 53);
  ASSERT_TRUE(WritePacCache(path, pac));
  EXPECT_EQ(ReadAll(path), pac);
  if (platform::testing::kHasModeBits) {
    EXPECT_EQ(Mode(path), 0600u);
  }
  if (platform::testing::kHasModeBits) {
    EXPECT_EQ(Mode(path.parent_path()), 0700u);
  }
  EXPECT_EQ(Entries(path.parent_path()), std::set<std::string>{"pac-cache.pac"});
  EXPECT_EQ(LoadPacCache(path), pac);

  ASSERT_TRUE(WritePacCache(path, "second"));
  EXPECT_EQ(LoadPacCache(path), "second");
  WriteAll(path, "");
  EXPECT_FALSE(LoadPacCache(path)) << "an empty file is no PAC";
  DeletePacCache(path);
  DeletePacCache(path);
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace ambertide::supervisor
