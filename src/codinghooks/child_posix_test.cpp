// The settings child in a home that belongs to another user (needs root to arrange).
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "codinghooks/child.h"
#include "codinghooks/testing/test_home.h"

namespace ambertide::codinghooks {
namespace {

using testing::TestHome;

TEST(ChildTest, ApplyMainNeverWritesIntoAnotherUsersHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  TestHome home;
  ASSERT_EQ(::chown(home.path().c_str(), 65534, 65534), 0);
  ChildIn in{home.path().string(), {.Mode = "enforce", .Tools = {"codex"}, .Agent = "/opt/a"}};
  std::istringstream input(EncodeChildIn(in));
  std::ostringstream out, err;
  EXPECT_EQ(ApplyMain(input, out, err, [](std::string_view) { return std::optional<std::string>(); }), 1);
  EXPECT_NE(err.str().find("does not belong to this user"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".codex"));
}

}  // namespace
}  // namespace ambertide::codinghooks
