#include "events/own_events.h"

#include <gtest/gtest.h>

#include "events/notify.h"

namespace ambertide::events {
namespace {

using namespace std::chrono;

const SystemTime kNow = *ParseRFC3339("2026-03-01T12:00:00.25Z");

TEST(OwnEventsTest, AppBlocked) {
  Event e = AppBlockedEvent("chatgpt", "ChatGPT", "Use the internal assistant", kNow);
  EXPECT_EQ(e.id, "app-blocked:chatgpt:2026-03-01T12:00:00.25Z");
  EXPECT_EQ(e.occurred_at, kNow);
  EXPECT_EQ(e.app, "ChatGPT");
  EXPECT_EQ(e.kind, "blocked");
  EXPECT_EQ(e.reason, "ai_app_blocked");
  EXPECT_EQ(e.alternative, "Use the internal assistant");
  // Without a key the app's name stands in.
  EXPECT_EQ(AppBlockedEvent("", "ChatGPT", "", kNow).id, "app-blocked:ChatGPT:2026-03-01T12:00:00.25Z");
}

TEST(OwnEventsTest, AppToleratedOncePerDay) {
  Event e = AppToleratedEvent("deepl", "DeepL", year{2026} / March / 1, kNow);
  EXPECT_EQ(e.id, "app-tolerated:deepl:2026-03-01");
  EXPECT_EQ(e.app, "DeepL");
  EXPECT_EQ(e.kind, "notice");
  EXPECT_EQ(e.reason, "ai_app_tolerated");
  EXPECT_EQ(AppToleratedEvent("deepl", "DeepL", year{2026} / March / 1, kNow + hours(5)).id, e.id);
  EXPECT_EQ(FormatDate(year{987} / December / 31), "0987-12-31");
}

TEST(OwnEventsTest, Refusals) {
  Event setup = SetupRefusalEvent("chatgpt.com", kNow);
  EXPECT_EQ(setup.id, "setup:chatgpt.com:2026-03-01T12:00:00.25Z");
  Event signin = SignInRefusalEvent("chatgpt.com", kNow);
  EXPECT_EQ(signin.id, "signin:chatgpt.com:2026-03-01T12:00:00.25Z");
  for (const Event& e : {setup, signin}) {
    EXPECT_EQ(e.app, "chatgpt.com");
    EXPECT_EQ(e.kind, "blocked");
    EXPECT_EQ(e.reason, "sign_in_required");
    EXPECT_EQ(e.occurred_at, kNow);
  }
  EXPECT_NE(SignInRefusalEvent("chatgpt.com", kNow + nanoseconds(1)).id, signin.id);
}

TEST(NotifyAllowedTest, FollowsThePolicySwitches) {
  struct Case {
    std::string kind;
    std::optional<NotifySettings> policy;
    bool want;
  };
  const NotifySettings none{.masked = false, .blocked = false, .known = true};
  const NotifySettings masked_only{.masked = true, .blocked = false, .known = true};
  const NotifySettings blocked_only{.masked = false, .blocked = true, .known = true};
  const std::vector<Case> cases = {
      {"masked", std::nullopt, true},       // no policy syncer
      {"blocked", NotifySettings{}, true},  // no policy yet
      {"warn", none, true},
      {"masked", none, false},
      {"masked", masked_only, true},
      {"blocked", masked_only, false},
      {"notice", masked_only, false},
      {"something_new", masked_only, false},
      {"blocked", blocked_only, true},
      {"notice", blocked_only, true},
      {"something_new", blocked_only, true},
      {"masked", blocked_only, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notifyAllowed(c.kind, c.policy), c.want) << c.kind;
  }
}

}  // namespace
}  // namespace ambertide::events
