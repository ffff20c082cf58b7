#include "pause/code_check.h"

#include <gtest/gtest.h>

#include "pause/totp.h"
#include "securedir/test_dir.h"

namespace ambertide::pause {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";  // "12345678901234567890"
constexpr std::string_view kRaw = "12345678901234567890";

class CodeCheckTest : public ::testing::Test {
 protected:
  CodeCheckTest() { WriteAll(dir_.path() / "pause-secret", std::string(kSecret) + "\n"); }
  TestDir dir_;
  SystemTime now_ = std::chrono::system_clock::from_time_t(1'800'000'015);  // mid-step
};

TEST_F(CodeCheckTest, TheCurrentAndNeighbouringStepsAreAcceptedOnce) {
  CodeCheck check(dir_.path());
  int64_t step = StepOf(now_);
  EXPECT_TRUE(check.Verify(CodeForStep(kRaw, step - 1, 6), now_));
  EXPECT_TRUE(check.Verify(CodeForStep(kRaw, step, 8), now_)) << "8 digits too";
  auto again = check.Verify(CodeForStep(kRaw, step, 6), now_);
  ASSERT_FALSE(again) << "a used code is not accepted twice";
  EXPECT_TRUE(Is(again.error(), kErrInvalidCode));
  EXPECT_FALSE(check.Verify(CodeForStep(kRaw, step - 1, 6), now_)) << "nor an older one";
  std::string next = CodeForStep(kRaw, step + 1, 6);
  EXPECT_TRUE(check.Verify(next.substr(0, 3) + " " + next.substr(3), now_)) << "spaces are fine";
}

TEST_F(CodeCheckTest, CodesOutsideTheWindowOrMalformedAreWrong) {
  CodeCheck check(dir_.path(), LockoutRules{.max_failures = 100});
  int64_t step = StepOf(now_);
  for (std::string code :
       {CodeForStep(kRaw, step - 2, 6), CodeForStep(kRaw, step + 2, 6), std::string("12345"),
        std::string("1234567"), std::string("abcdef"), std::string(""), CodeForStep(kRaw, step, 6) + "0"}) {
    auto st = check.Verify(code, now_);
    ASSERT_FALSE(st) << code;
    EXPECT_TRUE(Is(st.error(), kErrInvalidCode)) << code;
  }
}

TEST_F(CodeCheckTest, FiveWrongCodesWithinFifteenMinutesLockForFifteenMinutes) {
  CodeCheck check(dir_.path());
  std::string right = CodeForStep(kRaw, StepOf(now_), 6);
  std::string wrong = right == "000000" ? "111111" : "000000";
  for (int i = 0; i < 4; ++i) {
    auto st = check.Verify(wrong, now_ + std::chrono::seconds(i));
    ASSERT_TRUE(Is(st.error(), kErrInvalidCode)) << i;
  }
  auto fifth = check.Verify(wrong, now_ + 4s);
  ASSERT_FALSE(fifth);
  EXPECT_TRUE(Is(fifth.error(), kErrLocked));
  auto locked = check.Verify(right, now_ + 5s);
  ASSERT_FALSE(locked) << "while locked even the right code is refused";
  EXPECT_TRUE(Is(locked.error(), kErrLocked));
  SystemTime later = now_ + 4s + 15min;
  EXPECT_TRUE(check.Verify(CodeForStep(kRaw, StepOf(later), 6), later)) << "the lock ends";
}

TEST_F(CodeCheckTest, WrongCodesSpreadOverMoreThanTheWindowDoNotLock) {
  CodeCheck check(dir_.path());
  for (int i = 0; i < 10; ++i) {
    auto st = check.Verify("999999x", now_ + std::chrono::minutes(4 * i));
    ASSERT_TRUE(Is(st.error(), kErrInvalidCode)) << i;
  }
}

TEST_F(CodeCheckTest, NoSecretMeansNoCodeAndABadSecretIsAnError) {
  TestDir empty;
  CodeCheck none(empty.path());
  auto st = none.Verify("123456", now_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrNoCode));

  WriteAll(empty.path() / "pause-secret", "not base32 at all!");
  st = none.Verify("123456", now_);
  ASSERT_FALSE(st);
  EXPECT_FALSE(Is(st.error(), kErrNoCode));
  EXPECT_FALSE(Is(st.error(), kErrInvalidCode));
  EXPECT_EQ(st.error().text().rfind("pause: pause secret: ", 0), 0u) << st.error().text();

  WriteAll(empty.path() / "pause-secret", "MZXW6YTBOI");  // six bytes: too short
  EXPECT_FALSE(ReadPauseSecret(empty.path()));
  auto read = ReadPauseSecret(dir_.path());
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, kSecret);
}

}  // namespace
}  // namespace ambertide::pause
