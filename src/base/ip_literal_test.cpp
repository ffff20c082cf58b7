#include "base/ip_literal.h"

#include <gtest/gtest.h>

namespace ambertide {
namespace {

TEST(IpLiteralTest, OneStrictFormOnEverySystem) {
  struct Case {
    std::string_view text;
    const char* want;  // the address as the library writes it; nullptr: refused
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::1", "::1"},
      {"::", "::"},
      {"FE80::1", "fe80::1"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
      // What some systems' parsers take and others refuse.
      {"127.1", nullptr},
      {"127.0.0.01", nullptr},
      {"0x7f.0.0.1", nullptr},
      {"1.2.3.4.", nullptr},
      {"256.1.1.1", nullptr},
      {"1.2.3.1000", nullptr},
      {"[::1]", nullptr},
      {"fe80::1%1", nullptr},
      {"::01.2.3.4", nullptr},
      {"1::2::3", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {" 127.0.0.1", nullptr},
      {"localhost", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = ParseIpLiteral(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->to_string(), c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace ambertide
