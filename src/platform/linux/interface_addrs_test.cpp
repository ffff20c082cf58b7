#include "platform/interface_addrs.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ambertide::platform {
namespace {

TEST(InterfaceAddrsTest, ListsTheLoopbackAddressOnceSorted) {
  auto addrs = InterfaceAddresses();
  ASSERT_TRUE(addrs) << addrs.error().text();
  EXPECT_EQ(std::count(addrs->begin(), addrs->end(), "127.0.0.1"), 1);
  EXPECT_TRUE(std::is_sorted(addrs->begin(), addrs->end()));
  for (const auto& a : *addrs) EXPECT_EQ(a.find('%'), std::string::npos) << a;
}

}  // namespace
}  // namespace ambertide::platform
