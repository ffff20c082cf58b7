#include "pause/totp.h"

#include <gtest/gtest.h>

namespace ambertide::pause {
namespace {

constexpr std::string_view kRfcSecret = "12345678901234567890";

SystemTime At(int64_t unix_seconds) { return std::chrono::system_clock::from_time_t(unix_seconds); }

TEST(TotpTest, Rfc6238Sha1Vectors) {
  struct Case {
    int64_t t;
    std::string_view code;
  };
  for (auto c : {Case{59, "94287082"}, Case{1111111109, "07081804"}, Case{1111111111, "14050471"},
                 Case{1234567890, "89005924"}, Case{2000000000, "69279037"}}) {
    EXPECT_EQ(CodeAt(kRfcSecret, At(c.t), 8), c.code) << c.t;
  }
}

TEST(TotpTest, Rfc4226HotpVectorsWithSixDigits) {
  const char* want[] = {"755224", "287082", "359152", "969429", "338314",
                        "254676", "287922", "162583", "399871", "520489"};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(CodeForStep(kRfcSecret, i, 6), want[i]) << i;
}

TEST(TotpTest, StepsAreThirtySeconds) {
  EXPECT_EQ(StepOf(At(0)), 0);
  EXPECT_EQ(StepOf(At(29)), 0);
  EXPECT_EQ(StepOf(At(30)), 1);
  EXPECT_EQ(StepOf(At(1234567890)), 41152263);
}

TEST(Base32Test, RoundTripAndRfc4648Vectors) {
  EXPECT_EQ(Base32Encode(kRfcSecret), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  EXPECT_EQ(Base32Encode("foobar"), "MZXW6YTBOI");
  EXPECT_EQ(*Base32Decode("MZXW6YTBOI======"), "foobar");
  EXPECT_EQ(*Base32Decode("mzxw 6ytb-oi"), "foobar") << "case, spaces and hyphens";
  EXPECT_EQ(*Base32Decode(""), "");
  EXPECT_FALSE(Base32Decode("MZXW6YTBO1"));  // 1 is not base32
  EXPECT_FALSE(Base32Decode("MZXW6YTBOJ"));  // trailing bits set
  EXPECT_FALSE(Base32Decode("{}"));
}

}  // namespace
}  // namespace ambertide::pause
