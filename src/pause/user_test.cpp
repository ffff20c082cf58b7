#include "pause/user.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pause/totp.h"
#include "securedir/test_dir.h"

namespace ambertide::pause {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::string_view kSecret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";

class UserPauseTest : public ::testing::Test {
 protected:
  UserPauseTest() {
    WriteAll(dir_.path() / "pause-secret", kSecret);
    state_ = openPause(dir_.path(), log_, [this] { return now_; });
  }
  std::string Code() { return CodeAt(*Base32Decode(kSecret), now_); }
  Result<SystemTime> Pause(std::string_view reason, std::string code = "") {
    return UserPause(state_.get(), &policy_, &check_, code.empty() ? Code() : code, reason, now_, log_);
  }

  TestDir dir_;
  std::string lines_;
  Logger log_{[this](std::string_view l) { lines_ += l; }};
  SystemTime now_ = *ParseRFC3339("2026-03-05T12:00:00Z");
  std::shared_ptr<pauseState> state_;
  PausePolicy policy_{.allow = true, .minutes = 0};
  CodeCheck check_{dir_.path()};
};

TEST_F(UserPauseTest, PausesForThePolicysLength) {
  auto until = Pause("  demo for the board  ");
  ASSERT_TRUE(until) << until.error().text();
  EXPECT_EQ(*until, now_ + 60min) << "60 minutes without a policy value";
  EXPECT_TRUE(state_->Paused());
  EXPECT_EQ(state_->Active(now_).reason, "demo for the board");
  EXPECT_THAT(lines_,
              HasSubstr(R"("level":"WARN","msg":"protection_paused","until":"2026-03-05T13:00:00Z"})"));
}

TEST(PauseMinutesTest, Clamped) {
  EXPECT_EQ(PauseMinutes(0), 60);
  EXPECT_EQ(PauseMinutes(2), 5);
  EXPECT_EQ(PauseMinutes(300), 240);
  EXPECT_EQ(PauseMinutes(90), 90);
  EXPECT_EQ(PauseMinutes(-5), 5);
}

TEST_F(UserPauseTest, PolicyLengthIsClamped) {
  policy_.minutes = 300;
  EXPECT_EQ(*Pause("r"), now_ + 240min);
  now_ += 1min;
  policy_.minutes = 2;
  EXPECT_EQ(*Pause("r"), now_ + 5min);
}

TEST_F(UserPauseTest, ReasonOf200CharactersIsAcceptedOf201Refused) {
  std::string reason200;
  for (int i = 0; i < 200; ++i) reason200 += "\xC3\xA9";  // two bytes each, counted as one character
  auto bad = Pause(reason200 + "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(RefusalCode(bad.error()), "bad_request");
  EXPECT_FALSE(state_->Paused());
  EXPECT_TRUE(Pause(reason200));
  auto empty = Pause(" \t ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(RefusalCode(empty.error()), "bad_request");
}

TEST_F(UserPauseTest, RefusalsInOrder) {
  auto r = UserPause(nullptr, &policy_, &check_, Code(), "r", now_, log_);
  EXPECT_EQ(RefusalCode(r.error()), "not_managed");
  r = UserPause(state_.get(), nullptr, &check_, Code(), "r", now_, log_);
  EXPECT_EQ(RefusalCode(r.error()), "not_managed") << "no policy syncer";

  policy_.allow = false;
  r = Pause("", "000000");
  EXPECT_EQ(RefusalCode(r.error()), "pause_not_allowed") << "before the reason and the code";
  policy_.allow = true;

  std::string wrong = Code() == "000000" ? "111111" : "000000";
  r = Pause("r", wrong);
  EXPECT_EQ(RefusalCode(r.error()), "invalid_code");
  EXPECT_THAT(lines_, HasSubstr(R"("level":"WARN","msg":"pause_refused","error":"invalid_code"})"));
  for (int i = 0; i < 3; ++i) Pause("r", wrong);
  r = Pause("r", wrong);
  EXPECT_EQ(RefusalCode(r.error()), "locked");
  EXPECT_FALSE(state_->Paused());
}

TEST_F(UserPauseTest, DeviceWithoutSecretIsNotManaged) {
  std::filesystem::remove(dir_.path() / "pause-secret");
  auto r = Pause("r", "123456");
  ASSERT_FALSE(r);
  EXPECT_EQ(RefusalCode(r.error()), "not_managed");
  WriteAll(dir_.path() / "pause-secret", "???");
  r = Pause("r", "123456");
  ASSERT_FALSE(r);
  EXPECT_EQ(RefusalCode(r.error()), "") << "answered unavailable";
}

TEST_F(UserPauseTest, ResumeEndsAnyPauseWithoutACode) {
  ASSERT_TRUE(Pause("r"));
  ASSERT_TRUE(UserResume(state_.get(), log_));
  EXPECT_FALSE(state_->Paused());
  EXPECT_THAT(lines_, HasSubstr(R"("level":"INFO","msg":"protection_resumed"})"));
  state_->applyRemote(now_ + 1h, "IT", false, now_);
  ASSERT_TRUE(UserResume(state_.get(), log_));
  EXPECT_FALSE(state_->Paused()) << "an administrator's pause too";
  auto none = UserResume(nullptr, log_);
  ASSERT_FALSE(none);
  EXPECT_EQ(RefusalCode(none.error()), "not_managed");
}

TEST_F(UserPauseTest, PausedHookFollowsTheState) {
  auto hook = PausedHook(state_);
  EXPECT_FALSE(hook());
  ASSERT_TRUE(Pause("r"));
  EXPECT_TRUE(hook());
  now_ += 61min;
  EXPECT_FALSE(hook()) << "expired";
  EXPECT_FALSE(PausedHook(nullptr)());
}

}  // namespace
}  // namespace ambertide::pause
