#include "update/version.h"

#include <gtest/gtest.h>

namespace ambertide::update {
namespace {

TEST(NewerTest, OrdersVersions) {
  struct Case {
    std::string_view a, b;
    bool newer;
  };
  const Case cases[] = {
      {"v1.2.3", "1.2.2", true},
      {"1.2.3", "v1.2.2", true},
      {"1.2.2", "1.2.3", false},
      {"1.2.3", "1.2.3", false},
      {"1.2.3", "1.2.3-rc.1", true},
      {"1.2.3-rc.1", "1.2.3", false},
      {"1.2.3-rc.2", "1.2.3-rc.1", true},
      {"1.2.3-rc.1", "1.2.3-rc.2", false},
      {"1.2.3-rc.1", "1.2.3-rc.1", false},
      {"1.2.3+build5", "1.2.3", false},
      {"1.2.4+build5", "1.2.3+build9", true},
      {"1.10.0", "1.9.9", true},
      {"2.0.0", "1.99.99", true},
      {"1.2.10", "1.2.9", true},
      {"1.2.03", "1.2.3", false},
      {"1.2.3", "1.2.03", false},
      {"100000000000000000000000.0.0", "99999999999999999999999.0.0", true},
      {"1.3.0-alpha", "1.2.9", true},
      {"1.2", "1.1.0", false},
      {"1.1.0", "1.2", false},
      {"1.2.3.4", "1.0.0", false},
      {"1.2.x", "1.0.0", false},
      {"1.2.3-", "1.0.0", false},
      {"1.2.3+", "1.0.0", false},
      {"", "1.0.0", false},
      {"dev", "1.0.0", false},
      {"1.0.0", "dev", false},
      {"V1.2.3", "1.0.0", false},
      {"vv1.2.3", "1.0.0", false},
      {" 1.2.3", "1.0.0", false},
      {"1.-2.3", "1.0.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  }
}

TEST(ParseVersionTest, KeepsThePreReleaseAndDropsTheBuild) {
  auto v = ParseVersion("v01.2.3-rc.1+linux");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, "1");
  EXPECT_EQ(v->minor, "2");
  EXPECT_EQ(v->patch, "3");
  EXPECT_EQ(v->pre, "rc.1");
}

}  // namespace
}  // namespace ambertide::update
