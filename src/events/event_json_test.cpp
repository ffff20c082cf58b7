#include "events/event_json.h"

#include <gtest/gtest.h>

#include "base/json_read.h"

namespace ambertide::events {
namespace {

TEST(EventJson, WritesKeysInOrderAndOmitsEmptyOptionalOnes) {
  Event e;
  e.seq = 3;
  e.id = "app-blocked:chatgpt:2026-12-15T10:00:00.5Z";
  e.occurred_at = *ParseRFC3339("2026-12-15T10:00:00.5Z");
  e.app = "chatgpt";
  e.kind = "blocked";
  e.reason = "ai_app_blocked";
  EXPECT_EQ(EncodeEvent(e),
            R"({"seq":3,"id":"app-blocked:chatgpt:2026-12-15T10:00:00.5Z","occurred_at":"2026-12-15T10:00:00.5Z",)"
            R"("app":"chatgpt","kind":"blocked","masked":null,"files_blocked":0,"reason":"ai_app_blocked"})");
}

TEST(EventJson, RoundTripsEveryMember) {
  Event e;
  e.seq = 7;
  e.id = "e1";
  e.occurred_at = *ParseRFC3339("2026-12-15T10:00:00Z");
  e.app = "claude";
  e.kind = "masked";
  e.masked = std::vector<Count>{{"email", "E-mail address", 2}};
  e.files_blocked = 1;
  e.categories = {"email"};
  e.alternative = "Use the internal assistant";
  e.warn_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  e.rules = {{"r1", "Rule one", 1}};
  auto v = json::Parse(EncodeEvent(e));
  ASSERT_TRUE(v);
  Event back;
  ASSERT_TRUE(DecodeEvent(*v, &back));
  EXPECT_EQ(EncodeEvent(back), EncodeEvent(e));
}

TEST(EventJson, RefusesWrongTypesAndBadTimes) {
  for (const char* text : {R"({"seq":"x"})", R"({"occurred_at":"yesterday"})", R"({"masked":{}})",
                           R"({"rules":[{"count":"many"}]})", R"([])"}) {
    auto v = json::Parse(text);
    ASSERT_TRUE(v) << text;
    Event e;
    EXPECT_FALSE(DecodeEvent(*v, &e)) << text;
  }
}

}  // namespace
}  // namespace ambertide::events
