// The events long poll as the agent's poller reads it, and its control calls.
#include "devcloud/events_face.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "devcloud/platform_api.h"
#include "devcloud/testing_call.h"
#include "events/poll_answer.h"

namespace ambertide::devcloud {
namespace {

namespace bj = boost::json;

class EventsFaceTest : public ::testing::Test {
 protected:
  EventsFaceTest() {
    state_.With([](StateData& d) {
      ASSERT_TRUE(AddDevice(d, Device{.id = "dev-a", .key = "at_a"}));
      ASSERT_TRUE(AddDevice(d, Device{.id = "dev-b", .key = "at_b"}));
    });
    AddEventRoutes(api_, control_, hub_);
  }

  // Starts a poll; the answer lands in the returned slot, now or later.
  std::shared_ptr<std::optional<HttpAnswer>> Start(std::string query, std::string key = "at_a") {
    HttpRequest req;
    req.method = "GET";
    req.path = std::string(kEventsPath);
    req.query = query;
    req.target = req.path + "?" + query;
    req.headers = {{"Authorization", "Bearer " + key}};
    auto slot = std::make_shared<std::optional<HttpAnswer>>();
    api_.Dispatch(req, [slot](HttpAnswer a) { *slot = std::move(a); });
    return slot;
  }

  // A poll that must be answered at once, read with the agent's decoder.
  events::PollAnswer Poll(std::string query, std::string key = "at_a") {
    auto slot = Start(std::move(query), std::move(key));
    EXPECT_TRUE(slot->has_value()) << "the poll was held";
    if (!slot->has_value()) return {};
    EXPECT_EQ((*slot)->status, 200) << (*slot)->body;
    auto answer = events::DecodePollAnswer((*slot)->body);
    EXPECT_TRUE(answer) << (*slot)->body;
    return answer.value_or(events::PollAnswer{});
  }

  bj::value Control(std::string method, std::string body = "") {
    HttpAnswer a = CallRoute(control_, std::move(method), "/control/events", std::move(body));
    EXPECT_EQ(a.status, 200) << a.body;
    return json::Parse(a.body).value_or(bj::value());
  }

  static std::vector<std::string> Ids(const events::PollAnswer& a) {
    std::vector<std::string> ids;
    for (const auto& e : a.events) ids.push_back(e.id);
    return ids;
  }

  State state_;
  EventHub hub_{state_, EventHub::Options{.timer = false}};
  Router api_;
  Router control_;
};

TEST_F(EventsFaceTest, FirstPollGetsEverythingAtOnceThenTheCursorContinues) {
  bj::value v =
      Control("POST", R"({"publish":[{"id":"e1","kind":"masked","app":"ChatGPT",)"
                      R"("masked":[{"key":"email","label":"E-mail address","count":2}]},)"
                      R"({"kind":"blocked","app":"Gemini","reason":"ai_app_blocked"},)"
                      R"({"kind":"warn","app":"ChatGPT","warn_id":"0f8fad5b-d9cb-469f-a165-70867728950e"},)"
                      R"({"kind":"notice","app":"DeepL"}]})");
  ASSERT_EQ(v.at("published").as_array().size(), 4u);
  EXPECT_EQ(v.at("published").at(0), "e1");
  EXPECT_EQ(v.at("cursor"), "4");

  events::PollAnswer first = Poll("");
  EXPECT_EQ(first.cursor, "4");
  ASSERT_EQ(first.events.size(), 4u);
  EXPECT_EQ(first.events[0].masked->at(0).count, 2);
  EXPECT_EQ(first.events[1].kind, "blocked");
  EXPECT_EQ(first.events[2].warn_id, "0f8fad5b-d9cb-469f-a165-70867728950e");
  // Generated identifiers are UUIDs and times are now.
  EXPECT_EQ(first.events[1].id.size(), 36u);
  EXPECT_GT(first.events[1].occurred_at, std::chrono::system_clock::now() - std::chrono::minutes(1));

  Control("POST", R"({"publish":[{"id":"e5","kind":"masked"}]})");
  EXPECT_EQ(Ids(Poll("after=4&wait=0")), (std::vector<std::string>{"e5"}));
  EXPECT_EQ(Ids(Poll("after=3&wait=10")).size(), 2u);
}

TEST_F(EventsFaceTest, HeldPollIsAnsweredWhenAnEventArrives) {
  EXPECT_EQ(Poll("").cursor, "0");
  // Cursor 0 is where an agent stands before anything was published: its poll is held, not answered at
  // once (that would have it poll again and again).
  auto held = Start("after=0&control=1&wait=10");
  EXPECT_FALSE(held->has_value());
  Control("POST", R"({"publish":[{"id":"e1","kind":"masked"}]})");
  ASSERT_TRUE(held->has_value());
  EXPECT_EQ(Ids(events::DecodePollAnswer((*held)->body).value_or(events::PollAnswer{})),
            std::vector<std::string>{"e1"});

  held = Start("after=1&control=1&wait=10");
  EXPECT_FALSE(held->has_value());
  EXPECT_EQ(Control("GET").at("held"), 1);
  Control("POST", R"({"control":1})");
  ASSERT_TRUE(held->has_value());
  auto answer = events::DecodePollAnswer((*held)->body);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->events.size(), 1u);
  EXPECT_EQ(answer->events[0].kind, "control");
  EXPECT_EQ(answer->cursor, "2");
  EXPECT_EQ(Control("GET").at("held"), 0);
}

TEST_F(EventsFaceTest, HeldPollEndsEmptyWhenItsTimeIsUpOrTheHubCloses) {
  Control("POST", R"({"publish":[{"id":"e1","kind":"masked"}]})");
  auto a = Start("after=1&wait=10");
  auto b = Start("after=1&wait=20");
  EXPECT_FALSE(a->has_value());
  hub_.Expire(std::chrono::steady_clock::now() + std::chrono::seconds(11));
  ASSERT_TRUE(a->has_value());
  EXPECT_EQ((*a)->body, R"({"events":[],"cursor":"1"})");
  EXPECT_FALSE(b->has_value());
  hub_.Close();
  ASSERT_TRUE(b->has_value());
  EXPECT_EQ((*b)->body, R"({"events":[],"cursor":"1"})");
  // After closing nothing is held.
  EXPECT_TRUE(Start("after=1&wait=10")->has_value());
}

TEST_F(EventsFaceTest, ControlEventsOnlyForPollsThatAskAndDeviceEventsOnlyForThatDevice) {
  Control("POST", R"({"control":1,"publish":[{"id":"all","kind":"masked"}]})");
  Control("POST", R"({"device_id":"dev-b","publish":[{"id":"b-only","kind":"blocked"}]})");
  EXPECT_EQ(Ids(Poll("")), (std::vector<std::string>{"all"}));
  auto with_control = Poll("control=1");
  ASSERT_EQ(with_control.events.size(), 2u);
  EXPECT_EQ(with_control.events[1].kind, "control");
  EXPECT_EQ(Ids(Poll("", "at_b")), (std::vector<std::string>{"all", "b-only"}));
  // A poll for dev-a is not woken by dev-b's event.
  auto held = Start("after=3&wait=10");
  Control("POST", R"({"device_id":"dev-b","publish":[{"id":"b2","kind":"blocked"}]})");
  EXPECT_FALSE(held->has_value());
  hub_.Close();
}

TEST_F(EventsFaceTest, RecordsWhatThePollsAsked) {
  EXPECT_TRUE(Control("GET").at("last_poll").is_null());
  Poll("after=0&control=1&wait=0");
  bj::value v = Control("GET");
  EXPECT_EQ(v.at("polls"), 1);
  EXPECT_EQ(
      json::Write(v.at("last_poll")),
      R"({"after":"0","control":"1","device_id":"dev-a","query":"after=0&control=1&wait=0","wait":"0"})");
}

TEST_F(EventsFaceTest, RefusalsAndFaults) {
  EXPECT_EQ(Start("", "at_unknown")->value().status, 401);
  state_.With([](StateData& d) { ASSERT_TRUE(SetRevoked(d, "dev-a", true)); });
  EXPECT_EQ(Start("")->value().status, 401);
  EXPECT_EQ(Start("after=x", "at_b")->value().status, 400);
  EXPECT_EQ(Start("after=1&wait=-1", "at_b")->value().status, 400);
  // A cursor from before a restart starts afresh, at once.
  EXPECT_EQ(Start("after=99&wait=10", "at_b")->value().body, R"({"events":[],"cursor":"0"})");

  struct Case {
    std::string fault;
    int status;
  };
  for (const auto& c : std::vector<Case>{{"unavailable", 503}, {"not_found", 404}, {"server_error", 500}}) {
    Control("POST", R"({"fault":")" + c.fault + R"("})");
    EXPECT_EQ(Start("", "at_b")->value().status, c.status) << c.fault;
  }
  Control("POST", R"({"fault":"malformed"})");
  EXPECT_FALSE(events::DecodePollAnswer(Start("", "at_b")->value().body));
  Control("POST", R"({"fault":"oversized"})");
  EXPECT_GT(Start("", "at_b")->value().body.size(), kEventsAnswerLimit);
  Control("POST", R"({"fault":null})");
  EXPECT_EQ(Start("", "at_b")->value().status, 200);

  for (std::string_view bad : {R"({"fault":"nope"})", R"({"publish":[1]})", R"({"publish":{}})",
                               R"({"control":-1})", R"({"control":"1"})", R"({"other":1})", "not json"}) {
    EXPECT_EQ(CallRoute(control_, "POST", "/control/events", std::string(bad)).status, 400) << bad;
  }
}

TEST_F(EventsFaceTest, HostileEventsCanBePublishedAndTheAgentCleansThem) {
  Control("POST", R"({"publish":[{"id":"e1","kind":"masked","app":"Chat\u001b[2JGPT\n"},)"
                  R"({"id":"e 2","kind":"masked"},{"id":"e3","kind":"masked","masked":"all"}]})");
  HttpAnswer a = Start("")->value();
  EXPECT_FALSE(events::DecodePollAnswer(a.body));  // one event of the wrong shape refuses the answer
  Control("POST", R"({"reset":true,"publish":[{"id":"e1","kind":"masked","app":"Chat\u001b[2JGPT\n"},)"
                  R"({"id":"e 2","kind":"masked"}]})");
  auto answer = Poll("");
  ASSERT_EQ(answer.events.size(), 1u);
  EXPECT_EQ(answer.events[0].app, "Chat [2JGPT");
}

TEST(NewUUIDTest, Version4Form) {
  std::string id = NewUUID();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(id, NewUUID());
}

}  // namespace
}  // namespace ambertide::devcloud

namespace ambertide::devcloud {
namespace {

TEST_F(EventsFaceTest, ActivitySumsTodaysEventsOfTheDeviceNewestFirst) {
  Control(
      "POST",
      R"({"publish":[{"kind":"masked","app":"ChatGPT","occurred_at":"2020-01-01T00:00:00Z",)"
      R"("masked":[{"key":"email","label":"E-mail address","count":9}]},)"
      R"({"kind":"masked","app":"ChatGPT","occurred_at":"2030-01-01T10:00:00Z",)"
      R"("masked":[{"key":"email","label":"E-mail address","count":2},{"key":"iban","label":"IBAN","count":1}]},)"
      R"({"kind":"blocked","app":"Gemini","occurred_at":"2030-01-01T11:00:00Z"},)"
      R"({"kind":"blocked","app":"Claude","files_blocked":2,"occurred_at":"2030-01-01T12:00:00Z"}]})");
  Control(
      "POST",
      R"({"device_id":"dev-b","publish":[{"kind":"blocked","app":"Other","occurred_at":"2030-01-01T12:00:00Z"}]})");
  auto call = [&](std::string query, std::string key) {
    HttpRequest req;
    req.method = "GET";
    req.path = std::string(kActivityPath);
    req.query = query;
    req.target = req.path + "?" + query;
    req.headers = {{"Authorization", "Bearer " + key}};
    std::optional<HttpAnswer> out;
    api_.Dispatch(req, [&out](HttpAnswer a) { out = std::move(a); });
    return out.value_or(HttpAnswer{});
  };
  HttpAnswer a = call("since=2030-01-01T00%3A00%3A00Z", "at_a");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(
      a.body,
      R"({"masked":3,"blocked":1,"files_blocked":2,"covered_apps":[{"name":"Claude","kind":"app"},)"
      R"({"name":"Gemini","kind":"app"},{"name":"ChatGPT","kind":"app"}],"recent":[)"
      R"({"app":"Claude","masked":[],"files_blocked":2,"blocked":true,"occurred_at":"2030-01-01T12:00:00Z"},)"
      R"({"app":"Gemini","masked":[],"files_blocked":0,"blocked":true,"occurred_at":"2030-01-01T11:00:00Z"},)"
      R"({"app":"ChatGPT","masked":[{"count":2,"label":"E-mail address"},{"count":1,"label":"IBAN"}],)"
      R"("files_blocked":0,"blocked":false,"occurred_at":"2030-01-01T10:00:00Z"}],)"
      R"("masked_by_detector":[{"label":"E-mail address","count":2},{"label":"IBAN","count":1}]})");
  EXPECT_EQ(call("since=yesterday", "at_a").status, 400);
  EXPECT_EQ(call("since=2030-01-01T00%3A00%3A00Z", "at_x").status, 401);
}

}  // namespace
}  // namespace ambertide::devcloud
