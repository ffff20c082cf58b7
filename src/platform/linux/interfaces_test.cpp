#include "platform/interfaces.h"

#include <gtest/gtest.h>

namespace ambertide::platform {
namespace {

TEST(InterfacesTest, ListsTheLoopbackOnceAsUpWithIPv4) {
  auto list = ListInterfaces();
  ASSERT_TRUE(list) << list.error().text();
  int loopbacks = 0;
  for (const auto& i : *list) {
    EXPECT_FALSE(i.name.empty());
    if (i.name != "lo") continue;
    ++loopbacks;
    EXPECT_TRUE(i.loopback);
    EXPECT_TRUE(i.up);
    EXPECT_TRUE(i.ipv4);
  }
  EXPECT_EQ(loopbacks, 1);
}

}  // namespace
}  // namespace ambertide::platform
