#include "base/strings.h"

#include <gtest/gtest.h>

namespace ambertide {
namespace {

TEST(QueryEscape, FormEncoding) {
  EXPECT_EQ(QueryEscape("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(QueryEscape("2026-12-15T00:00:00Z"), "2026-12-15T00%3A00%3A00Z");
}

}  // namespace
}  // namespace ambertide
