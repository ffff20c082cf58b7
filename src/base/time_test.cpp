#include "base/time.h"

#include <gtest/gtest.h>

namespace ambertide {
namespace {

using namespace std::chrono;

SystemTime At(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns = 0) {
  auto tp = sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns};
  return time_point_cast<system_clock::duration>(tp);
}

TEST(FormatRFC3339Test, TrailingZerosDropped) {
  const std::vector<std::pair<SystemTime, std::string>> cases = {
      {SystemTime{}, "1970-01-01T00:00:00Z"},
      {At(2026, 12, 15, 3, 55, 39), "2026-12-15T03:55:39Z"},
      {At(2026, 12, 15, 3, 55, 39, 120000000), "2026-12-15T03:55:39.12Z"},
      {At(2026, 12, 15, 3, 55, 39, 500000000), "2026-12-15T03:55:39.5Z"},
      {At(2026, 12, 15, 3, 55, 39, 1), "2026-12-15T03:55:39.000000001Z"},
      {At(2026, 12, 15, 3, 55, 39, 123456789), "2026-12-15T03:55:39.123456789Z"},
      {At(2024, 2, 29, 23, 59, 59, 999999000), "2024-02-29T23:59:59.999999Z"},
      {At(1969, 12, 31, 23, 59, 59, 500000000), "1969-12-31T23:59:59.5Z"},
      {At(2199, 12, 31, 23, 59, 59), "2199-12-31T23:59:59Z"},
  };
  for (const auto& [t, want] : cases) {
    EXPECT_EQ(FormatRFC3339Nano(t), want);
    auto back = ParseRFC3339(want);
    ASSERT_TRUE(back) << want;
    EXPECT_EQ(*back, t) << want;
  }
  EXPECT_EQ(FormatRFC3339(At(2026, 12, 15, 3, 55, 39, 120000000)), "2026-12-15T03:55:39Z");
  EXPECT_EQ(FormatRFC3339(At(1969, 12, 31, 23, 59, 59, 500000000)), "1969-12-31T23:59:59Z");
}

TEST(ParseRFC3339Test, OffsetsAndFractions) {
  const SystemTime want = At(2026, 12, 15, 3, 55, 39, 120000000);
  for (std::string_view s : {"2026-12-15T03:55:39.12Z", "2026-12-15t03:55:39.120z",
                             "2026-12-15T05:55:39.12+02:00", "2026-12-14T22:25:39.12-05:30",
                             "2026-12-15T03:55:39.120000000+00:00", "2026-12-15T03:55:39.1200000009Z"}) {
    auto t = ParseRFC3339(s);
    ASSERT_TRUE(t) << s;
    EXPECT_EQ(*t, want) << s;
  }
  auto year_boundary = ParseRFC3339("2027-01-01T01:00:00+02:00");
  ASSERT_TRUE(year_boundary);
  EXPECT_EQ(*year_boundary, At(2026, 12, 31, 23, 0, 0));
}

TEST(ParseRFC3339Test, Refuses) {
  for (std::string_view s :
       {"", "2026-12-15", "2026-12-15T03:55:39", "2026-12-15 03:55:39Z", "2026-12-15T03:55:39.Z",
        "2026-02-30T00:00:00Z", "2026-13-01T00:00:00Z", "2026-12-15T24:00:00Z", "2026-12-15T03:60:00Z",
        "2026-12-15T03:55:39+0200", "2026-12-15T03:55:39+02", "2026-12-15T03:55:39Zjunk",
        "2026-12-15T03:55:39.12+02:00x", "26-12-15T03:55:39Z", "2026-1a-15T03:55:39Z"}) {
    EXPECT_FALSE(ParseRFC3339(s)) << s;
  }
}

TEST(ParseRFC3339Test, TimesTheClockCannotHoldAreRefused) {
  // The clock counts nanoseconds in 64 bits: about the years 1678 to 2262.
  for (const char* s :
       {"0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "2300-01-01T00:00:00Z", "1600-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(s)) << s;
  }
  // Found by fuzzing heartbeat answers: a pause "until 3030" overflowed the nanosecond clock.
  EXPECT_FALSE(ParseRFC3339("3030-01-02T03:04:05.123Z"));
  EXPECT_TRUE(ParseRFC3339("2262-01-01T00:00:00Z"));
  EXPECT_TRUE(ParseRFC3339("2200-01-01T00:00:00Z"));
  EXPECT_TRUE(ParseRFC3339("1700-01-01T00:00:00Z"));
}

}  // namespace
}  // namespace ambertide
