#include "netdetect/ip_prefix.h"

#include <gtest/gtest.h>

namespace ambertide::netdetect {
namespace {

TEST(IpPrefixTest, ParsesAndReducesToTheNetworkAddress) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused
  };
  const Case cases[] = {
      {"10.20.30.40/16", "10.20.0.0/16"},
      {"192.0.2.2/32", "192.0.2.2/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"192.0.2.255/25", "192.0.2.128/25"},
      {"fd00:1:2:3::7/48", "fd00:1:2::/48"},
      {"2001:db8::1/128", "2001:db8::1/128"},
      {"10.0.0.0/33", ""},
      {"fd00::/129", ""},
      {"10.0.0.0", ""},
      {"10.0.0.0/", ""},
      {"10.0.0.0/08", ""},
      {"10.0.0.0/+8", ""},
      {"10.0.0/8", ""},
      {"fe80::1%eth0/64", ""},
      {"example.com/8", ""},
      {"/8", ""},
  };
  for (const auto& c : cases) {
    auto p = ParsePrefix(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(p) << c.in;
    } else {
      ASSERT_TRUE(p) << c.in;
      EXPECT_EQ(p->String(), c.want) << c.in;
    }
  }
}

TEST(IpPrefixTest, ContainsOnlyAddressesOfItsFamilyInsideIt) {
  struct Case {
    std::string prefix;
    std::string addr;
    bool want;
  };
  const Case cases[] = {
      {"10.20.0.0/16", "10.20.255.1", true},
      {"10.20.0.0/16", "10.21.0.1", false},
      {"192.0.2.128/25", "192.0.2.129", true},
      {"192.0.2.128/25", "192.0.2.127", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"fd00::/8", "fd12::1", true},
      {"fd00::/8", "fe80::1", false},
      {"::/0", "10.0.0.1", false},
  };
  for (const auto& c : cases) {
    auto p = ParsePrefix(c.prefix);
    auto a = ParseIp(c.addr);
    ASSERT_TRUE(p && a) << c.prefix << " " << c.addr;
    EXPECT_EQ(p->Contains(*a), c.want) << c.prefix << " " << c.addr;
  }
}

TEST(IpPrefixTest, LoopbackLinkLocalMulticastAndUnspecifiedAreLocal) {
  for (const char* s : {"127.0.0.1", "169.254.3.4", "224.0.0.1", "0.0.0.0", "::1", "fe80::1", "ff02::1",
                        "::", "::ffff:127.0.0.1"}) {
    auto a = ParseIp(s);
    ASSERT_TRUE(a) << s;
    EXPECT_TRUE(a->Local()) << s;
  }
  for (const char* s : {"10.0.0.1", "192.0.2.2", "2001:db8::1", "fd00::1"}) {
    auto a = ParseIp(s);
    ASSERT_TRUE(a) << s;
    EXPECT_FALSE(a->Local()) << s;
  }
}

}  // namespace
}  // namespace ambertide::netdetect
