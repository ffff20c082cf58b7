#include "tray/notify/limiter.h"

#include <gtest/gtest.h>

#include "tray/notify/test_support.h"

namespace ambertide::tray::notify {
namespace {

using namespace std::chrono_literals;
using testing::Ev;
using testing::FakeRenderer;
using testing::Masked;

const SystemTime kStart = SystemTime{} + std::chrono::hours(24 * 365 * 55);

// A limiter on a fake clock whose timer runs actions when the test moves the clock past their time.
class LimiterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    limiter_.Send = [this](const Notification& n) { sent_.push_back(n); };
    limiter_.Lang = [this] { return lang_; };
    limiter_.Messages = [this] { return messages_; };
    limiter_.Now = [this] { return now_; };
    limiter_.After = [this](std::chrono::nanoseconds delay, std::function<void()> action) {
      timers_.push_back({now_ + delay, std::move(action)});
    };
    limiter_.Render = FakeRenderer();
  }

  // Moves the clock to start + t and runs every timer due by then, in order of their times.
  void At(std::chrono::milliseconds t) {
    now_ = kStart + t;
    for (;;) {
      auto due = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->when <= now_ && (due == timers_.end() || it->when < due->when)) due = it;
      }
      if (due == timers_.end()) break;
      auto action = std::move(due->action);
      SystemTime when = due->when;
      timers_.erase(due);
      SystemTime keep = now_;
      now_ = when;  // the timer fires at its own time
      action();
      now_ = keep;
    }
  }

  void Event(std::chrono::milliseconds t, const events::Event& e) {
    At(t);
    limiter_.Event(e);
  }

  std::vector<std::string> Titles() const {
    std::vector<std::string> out;
    for (const auto& n : sent_) out.push_back(n.Title);
    return out;
  }

  struct Timer {
    SystemTime when;
    std::function<void()> action;
  };
  Limiter limiter_;
  std::vector<Notification> sent_;
  std::vector<Timer> timers_;
  SystemTime now_ = kStart;
  std::string lang_ = "en";
  policy::Messages messages_;
};

TEST_F(LimiterTest, MaskingEventsWithinAWindowBecomeOneSummary) {
  Event(0s, Masked(1, "ChatGPT", {{"email", "email address", 1}}));
  Event(10s, Masked(2, "ChatGPT", {{"email", "email address", 2}, {"phone", "phone number", 1}}));
  Event(20s, Masked(3, "ChatGPT", {{"email", "e-mail address", 1}}));
  EXPECT_EQ(Titles(), (std::vector<std::string>{"1 item masked in ChatGPT"}));
  ASSERT_EQ(timers_.size(), 1u);
  EXPECT_EQ(timers_[0].when, kStart + 60s);

  At(59s);
  EXPECT_EQ(sent_.size(), 1u);
  At(60s);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[1],
            (Notification{"4 more items masked in ChatGPT",
                          "e-mail address ×3 and phone number replaced before sending in the last minute.",
                          false, 0}));

  // A new window runs from the summary on.
  Event(70s, Masked(4, "ChatGPT", {{"email", "email address", 1}}));
  EXPECT_EQ(sent_.size(), 2u);
  At(120s);
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(sent_[2].Title, "1 more item masked in ChatGPT");
  EXPECT_EQ(sent_[2].Body, "email address replaced before sending in the last minute.");
}

TEST_F(LimiterTest, MaskingAfterTheWindowIsShownAtOnce) {
  Event(0s, Masked(1, "ChatGPT", {{"email", "email address", 1}}));
  Event(61s, Masked(2, "ChatGPT", {{"email", "email address", 2}}));
  EXPECT_EQ(Titles(), (std::vector<std::string>{"1 item masked in ChatGPT", "2 items masked in ChatGPT"}));
  EXPECT_TRUE(timers_.empty());
  EXPECT_EQ(sent_[1].Event, 2);
}

TEST_F(LimiterTest, AppsHaveWindowsOfTheirOwn) {
  Event(0s, Masked(1, "ChatGPT", {{"email", "email address", 1}}));
  Event(1s, Masked(2, "Claude", {{"email", "email address", 1}}));
  EXPECT_EQ(Titles(), (std::vector<std::string>{"1 item masked in ChatGPT", "1 item masked in Claude"}));
}

TEST_F(LimiterTest, BlocksAtMostOncePer10Seconds) {
  Event(0s, Ev(1, "ChatGPT", "blocked", "file_blocked"));
  Event(5s, Ev(2, "ChatGPT", "blocked", "file_blocked"));
  EXPECT_EQ(sent_.size(), 1u);
  Event(11s, Ev(3, "ChatGPT", "blocked", "file_blocked"));
  EXPECT_EQ(sent_.size(), 2u);
  Event(21s, Ev(4, "ChatGPT", "blocked", "file_blocked"));  // exactly 10 s after the last one shown
  EXPECT_EQ(sent_.size(), 3u);
  Event(22s, Ev(5, "Claude", "blocked", "file_blocked"));
  EXPECT_EQ(sent_.size(), 4u);
  // A dropped block is gone for good: nothing was held or scheduled.
  EXPECT_TRUE(timers_.empty());
  At(600s);
  EXPECT_EQ(sent_.size(), 4u);
}

TEST_F(LimiterTest, BlocksAndMaskingHaveSeparateWindows) {
  Event(0s, Ev(1, "ChatGPT", "blocked", "file_blocked"));
  Event(1s, Masked(2, "ChatGPT", {{"email", "email address", 1}}));
  EXPECT_EQ(sent_.size(), 2u);
}

TEST_F(LimiterTest, NoticesAndWarningsAreNeverLimited) {
  for (int i = 0; i < 3; ++i) {
    Event(std::chrono::seconds(i), Ev(10 + i, "ChatGPT", "warn"));
    Event(std::chrono::seconds(i), Ev(20 + i, "ChatGPT", "notice", "ai_app_tolerated"));
  }
  EXPECT_EQ(sent_.size(), 6u);
  EXPECT_EQ(sent_[0].Title, "Confirm before sending to ChatGPT");
  EXPECT_EQ(sent_[0].Body, "warn[en|ChatGPT||]");
}

TEST_F(LimiterTest, AHeldEventThatMaskedNothingSkipsTheSummary) {
  Event(0s, Masked(1, "ChatGPT", {{"email", "email address", 1}}));
  Event(10s, Masked(2, "ChatGPT", {{"email", "email address", 0}}));
  At(60s);
  EXPECT_EQ(sent_.size(), 1u);
  // The window kept its start time, so the next event after it is shown at once.
  Event(61s, Masked(3, "ChatGPT", {{"email", "email address", 1}}));
  EXPECT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[1].Event, 3);
}

TEST_F(LimiterTest, SummaryMergesCountsInFirstSeenOrderWithTheNewestLabel) {
  Event(0s, Masked(1, "ChatGPT", {{"a", "name", 1}}));
  Event(1s, Masked(2, "ChatGPT", {{"b", "phone", 1}, {"c", "iban", 2}}, {"finance", "pii"}));
  Event(2s, Masked(3, "ChatGPT", {{"c", "IBAN", 1}, {"b", "phone number", 1}}, {"pii", "health"}));
  At(60s);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[1].Title, "5 more items masked in ChatGPT");
  EXPECT_EQ(sent_[1].Body, "phone number ×2 and IBAN ×3 replaced before sending in the last minute.");

  // With the organization's mask message the summary is its rendering with the held categories.
  messages_.MaskMessage = "Masked by policy.";
  messages_.Language = "fr";
  Event(61s, Masked(4, "ChatGPT", {{"a", "name", 1}}, {"zzz"}));
  Event(62s, Masked(5, "ChatGPT", {{"a", "name", 1}}, {"pii", "finance", "pii"}));
  At(121s);
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(sent_[2].Title, "2 more items masked in ChatGPT");
  EXPECT_EQ(sent_[2].Body, "mask[fr|ChatGPT|zzz,pii,finance|Masked by policy.]");
}

TEST_F(LimiterTest, TextsInTheCurrentTrayLanguage) {
  lang_ = "de";
  Event(0s, Masked(1, "ChatGPT", {{"email", "E-Mail", 1}}));
  Event(1s, Masked(2, "ChatGPT", {{"email", "E-Mail", 2}}));
  lang_ = "sq";
  At(60s);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0].Title, "1 Element in ChatGPT maskiert");
  EXPECT_EQ(sent_[1].Title, "Edhe 2 elemente u maskuan në ChatGPT");
}

TEST_F(LimiterTest, HostileAppNamesShareTheirCleanedWindow) {
  Event(0s, Masked(1, "Chat\nGPT", {{"email", "email address", 1}}));
  Event(1s, Masked(2, "Chat GPT", {{"email", "email address", INT64_MAX}}));
  Event(2s, Masked(3, "Chat GPT", {{"email", "email address", INT64_MAX}}));
  At(60s);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[1].Title, "1000000000 more items masked in Chat GPT");
}

TEST_F(LimiterTest, SendMayCallBackIntoTheLimiter) {
  bool again = true;
  limiter_.Send = [&](const Notification& n) {
    sent_.push_back(n);
    if (again) {
      again = false;
      limiter_.Event(Ev(2, "ChatGPT", "notice", "ai_app_tolerated"));
    }
  };
  Event(0s, Ev(1, "ChatGPT", "warn"));
  EXPECT_EQ(sent_.size(), 2u);
}

TEST(Limiter, DefaultsWithoutClockTimerLanguageOrMessages) {
  Limiter limiter;
  std::vector<Notification> sent;
  limiter.Send = [&](const Notification& n) { sent.push_back(n); };
  limiter.Event(Ev(1, "ChatGPT", "blocked", "model_not_allowed"));
  limiter.Event(Ev(2, "ChatGPT", "blocked", "model_not_allowed"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Event, 1);
  // A held masking event scheduled on the default timer; destroying the limiter before it runs is safe.
  limiter.Event(Masked(3, "ChatGPT", {{"a", "a", 1}}));
  limiter.Event(Masked(4, "ChatGPT", {{"a", "a", 1}}));
  EXPECT_EQ(sent.size(), 2u);
}

TEST(Limiter, WithoutSendNothingHappens) {
  Limiter limiter;
  limiter.Event(Ev(1, "ChatGPT", "warn"));
}

}  // namespace
}  // namespace ambertide::tray::notify
