#include "events/poll_answer.h"

#include <gtest/gtest.h>

#include "events/event_json.h"

namespace ambertide::events {
namespace {

TEST(PollAnswerTest, DecodesEventsAndCursor) {
  auto got = DecodePollAnswer(
      R"({"cursor":"42","extra":true,"events":[{"seq":9,"id":"e1","occurred_at":"2026-03-01T12:00:00Z",)"
      R"("app":"ChatGPT","kind":"masked","masked":[{"key":"email","label":"E-mail","count":2}],)"
      R"("files_blocked":0,"categories":["email"],"rules":[{"key":"r.1","label":"Rule","count":1}]}]})");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->cursor, "42");
  ASSERT_EQ(got->events.size(), 1u);
  const Event& e = got->events[0];
  EXPECT_EQ(e.seq, 0);
  EXPECT_EQ(e.id, "e1");
  EXPECT_EQ(e.app, "ChatGPT");
  ASSERT_TRUE(e.masked);
  EXPECT_EQ(e.masked->at(0).count, 2);
  EXPECT_EQ(e.rules.at(0).key, "r.1");

  auto empty = DecodePollAnswer(R"({"events":null,"cursor":""})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->events.empty());
  EXPECT_TRUE(DecodePollAnswer("{}"));
}

TEST(PollAnswerTest, RefusesWhatDoesNotDecode) {
  for (std::string_view bad : {
           "",
           "[]",
           "null",
           R"({"events":[1]})",
           R"({"events":[{"kind":7}]})",
           R"({"cursor":5})",
           R"({"events":[{"occurred_at":"yesterday"}]})",
           R"({"events":[]}{"events":[]})",
           R"({"cursor":"has space"})",
       }) {
    EXPECT_FALSE(DecodePollAnswer(bad)) << bad;
  }
  EXPECT_FALSE(DecodePollAnswer(R"({"cursor":")" + std::string(kMaxCursorBytes + 1, 'c') + R"("})"));
  EXPECT_TRUE(DecodePollAnswer(R"({"cursor":")" + std::string(kMaxCursorBytes, 'c') + R"("})"));
}

TEST(PollAnswerTest, CleansHostileTexts) {
  Event e;
  e.id = "e1";
  e.kind = "blocked";
  e.app = "Chat\x1b[31mGPT\u202e\n" + std::string(200, 'x');
  e.alternative = "Use\tthe\r\ninternal one";
  e.reason = "ai_app_blocked\n";
  e.warn_id = "not-a-uuid";
  e.categories = {"email", "bad key", "", "\u200bphone"};
  e.masked = std::vector<Count>{{"email", "E-mail\x07", -3}, {"", "nothing", 1}};
  e.files_blocked = -1;
  auto got = CleanPlatformEvent(e);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->app, "Chat [31mGPT " + std::string(87, 'x'));
  EXPECT_EQ(got->alternative, "Use the internal one");
  EXPECT_EQ(got->reason, "");
  EXPECT_EQ(got->warn_id, "");
  EXPECT_EQ(got->categories, (std::vector<std::string>{"email"}));
  ASSERT_EQ(got->masked->size(), 1u);
  EXPECT_EQ(got->masked->at(0).label, "E-mail");
  EXPECT_EQ(got->masked->at(0).count, 0);
  EXPECT_EQ(got->files_blocked, 0);

  e.warn_id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  EXPECT_EQ(CleanPlatformEvent(e)->warn_id, e.warn_id);
}

TEST(PollAnswerTest, DropsEventsWithoutAPlainKindOrIdentifier) {
  auto with = [](std::string id, std::string kind) {
    Event e;
    e.id = std::move(id);
    e.kind = std::move(kind);
    return CleanPlatformEvent(e).has_value();
  };
  EXPECT_TRUE(with("e1", "masked"));
  EXPECT_TRUE(with("", "control"));
  EXPECT_FALSE(with("e1", ""));
  EXPECT_FALSE(with("e1", "masked\n"));
  EXPECT_FALSE(with("e 1", "masked"));
  EXPECT_FALSE(with("e\u202e1", "masked"));
  EXPECT_FALSE(with(std::string(201, 'i'), "masked"));
  EXPECT_TRUE(with(std::string(200, 'i'), "masked"));
}

}  // namespace
}  // namespace ambertide::events
