#include "platform/append_file.h"

#include <gtest/gtest.h>

#include "securedir/test_dir.h"

namespace ambertide::platform {
namespace {

TEST(AppendFileTest, CreatesOwnerOnlyAndAppendsBehindOtherWriters) {
  TestDir dir;
  auto path = dir.path() / "agent.log";
  auto a = OpenAppend(path);
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE((*a)->Append("one\n"));
  EXPECT_EQ(Mode(path), 0600u);
  auto b = OpenAppend(path);
  ASSERT_TRUE(b);
  ASSERT_TRUE((*b)->Append("two\n"));
  ASSERT_TRUE((*a)->Append("three\n"));
  EXPECT_EQ(ReadAll(path), "one\ntwo\nthree\n");
}

TEST(AppendFileTest, KeepsTheModeOfAnExistingFile) {
  TestDir dir;
  auto path = dir.Write("agent.log", "old\n");
  std::filesystem::permissions(path, std::filesystem::perms(0640));
  auto a = OpenAppend(path);
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->Append("new\n"));
  EXPECT_EQ(ReadAll(path), "old\nnew\n");
  EXPECT_EQ(Mode(path), 0640u);
}

TEST(AppendFileTest, MissingDirectoryIsAnError) {
  TestDir dir;
  auto a = OpenAppend(dir.path() / "missing" / "agent.log");
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().text().find("open "), std::string::npos) << a.error().text();
}

}  // namespace
}  // namespace ambertide::platform
