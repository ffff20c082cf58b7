#include "events/poller.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "events/event_json.h"
#include "net/testing/fake_http_client.h"

namespace ambertide::events {
namespace {

using namespace std::chrono_literals;
using net::testing::FakeHttpClient;

const SystemTime kNow = *ParseRFC3339("2026-03-01T12:00:00Z");

std::string EventJson(std::string id, std::string kind, SystemTime at = kNow) {
  Event e;
  e.id = std::move(id);
  e.kind = std::move(kind);
  e.occurred_at = at;
  e.app = "ChatGPT";
  return EncodeEvent(e);
}

std::string Answer(const std::vector<std::string>& events, std::string cursor) {
  std::string body = R"({"events":[)";
  for (size_t i = 0; i < events.size(); ++i) body += (i ? "," : "") + events[i];
  return body + R"(],"cursor":")" + cursor + R"("})";
}

class PollerTest : public ::testing::Test {
 protected:
  Poller Make(Poller::AllowFn allow = {}, bool with_control = true) {
    Poller p("https://platform.example/", "at_key", http_, buffer_, std::move(allow),
             Logger([this](std::string_view line) { log_.emplace_back(line); }, LogLevel::kDebug),
             with_control ? Poller::ControlFn([this] { ++controls_; }) : Poller::ControlFn());
    p.SetWaitForTest([this](const Ctx& ctx, std::chrono::steady_clock::duration d) {
      waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      return ctx.Done();
    });
    return p;
  }

  // Runs the poller until it has made n requests.
  void RunFor(Poller& p, size_t n) {
    Ctx ctx = Ctx::WithCancel(Ctx::Background());
    http_.OnRequest([ctx, n](size_t index) {
      if (index + 1 >= n) ctx.Cancel();
    });
    p.Run(ctx);
  }

  std::vector<std::string> StoredIds() const {
    std::vector<std::string> ids;
    for (const auto& e : buffer_.Since(0).events) ids.push_back(e.id);
    return ids;
  }

  FakeHttpClient http_;
  Buffer buffer_{[] { return kNow; }};
  std::vector<std::string> log_;
  std::vector<std::chrono::milliseconds> waits_;
  int controls_ = 0;
};

TEST_F(PollerTest, QueryCarriesTheCursorAndTheControlFlag) {
  http_.Answer(200, Answer({}, "c1"));
  http_.Answer(200, Answer({}, "c/2&x=\u00e9"));
  http_.Answer(200, Answer({}, "c3"));
  Poller p = Make();
  RunFor(p, 3);
  auto reqs = http_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].url, "https://platform.example/agent/v1/events?control=1");
  EXPECT_EQ(reqs[1].url, "https://platform.example/agent/v1/events?after=c1&control=1&wait=10");
  EXPECT_EQ(reqs[2].url,
            "https://platform.example/agent/v1/events?after=c%2F2%26x%3D%C3%A9&control=1&wait=10");
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(net::testing::HeaderPairs(reqs[0]),
            (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer at_key"}}));
  EXPECT_EQ(reqs[0].timeout, kHttpTimeout);
  EXPECT_GT(reqs[0].limit, kMaxAnswerBytes);

  Poller quiet = Make({}, /*with_control=*/false);
  EXPECT_EQ(quiet.Query(""), "");
  EXPECT_EQ(quiet.Query("c1"), "after=c1&wait=10");
}

TEST_F(PollerTest, ControlEventsWakeAndAreNotStored) {
  http_.Answer(200,
               Answer({EventJson("e1", "masked"), EventJson("", "control"), EventJson("e2", "warn")}, "c1"));
  Poller p = Make();
  RunFor(p, 1);
  EXPECT_EQ(controls_, 1);
  EXPECT_EQ(StoredIds(), (std::vector<std::string>{"e1", "e2"}));
}

TEST_F(PollerTest, StoresOnlyRecentAllowedEvents) {
  http_.Answer(200, Answer({EventJson("old", "blocked", kNow - 11min), EventJson("m", "masked"),
                            EventJson("w", "warn"), EventJson("b", "blocked"), EventJson("b", "blocked")},
                           "c1"));
  std::vector<std::string> asked;
  Poller p = Make([&asked](std::string_view kind) {
    asked.emplace_back(kind);
    return kind != "masked";
  });
  RunFor(p, 1);
  EXPECT_EQ(StoredIds(), (std::vector<std::string>{"w", "b"}));
  EXPECT_EQ(asked, (std::vector<std::string>{"masked", "warn", "blocked", "blocked"}));
}

TEST_F(PollerTest, BackOffDoublesUpToAMinuteAndOneSuccessResetsIt) {
  for (int i = 0; i < 8; ++i) http_.FailWith("connection refused");
  http_.Answer(200, Answer({EventJson("e1", "blocked")}, "c1"));
  http_.FailWith("connection refused");
  http_.FailWith("connection refused");
  Poller p = Make();
  RunFor(p, 11);
  std::vector<std::chrono::milliseconds> want = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 1s};
  EXPECT_EQ(waits_, want);
  // The cursor is forgotten after each failure: the poll after the failure has none.
  auto reqs = http_.requests();
  EXPECT_EQ(reqs[8].url, "https://platform.example/agent/v1/events?control=1");
  EXPECT_EQ(reqs[9].url, "https://platform.example/agent/v1/events?after=c1&control=1&wait=10");
  EXPECT_EQ(reqs[10].url, "https://platform.example/agent/v1/events?control=1");
  EXPECT_EQ(StoredIds(), (std::vector<std::string>{"e1"}));
}

TEST_F(PollerTest, CursorIsDroppedAfterAnError) {
  http_.Answer(200, Answer({}, "c1"));
  http_.Answer(500, "");
  http_.Answer(200, Answer({}, "c2"));
  Poller p = Make();
  RunFor(p, 3);
  auto reqs = http_.requests();
  EXPECT_EQ(reqs[1].url, "https://platform.example/agent/v1/events?after=c1&control=1&wait=10");
  EXPECT_EQ(reqs[2].url, "https://platform.example/agent/v1/events?control=1");
}

TEST_F(PollerTest, UnavailableIsNotLoggedOtherFailuresAreAtDebug) {
  http_.Answer(404, "");
  http_.Answer(503, "");
  http_.Answer(502, "");
  http_.Answer(200, Answer({}, "c1"));
  Poller p = Make();
  RunFor(p, 4);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find(R"("level":"DEBUG","msg":"events_poll","error":"events: platform answered 502")"),
            std::string::npos)
      << log_[0];
}

TEST_F(PollerTest, PollRefusesOversizedAndUndecodableAnswers) {
  Poller p = Make();
  Ctx ctx = Ctx::Background();
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  std::string big = R"({"events":[],"cursor":"c","pad":")" + std::string(kMaxAnswerBytes, 'x') + R"("})";
  std::string at_limit = R"({"events":[],"cursor":"c","pad":")";
  at_limit += std::string(kMaxAnswerBytes - at_limit.size() - 2, 'x') + R"("})";
  ASSERT_EQ(at_limit.size(), kMaxAnswerBytes);
  const std::vector<Case> cases = {
      {200, big, "events: answer too large"},
      {200, "<html>", "events: unreadable answer: "},
      {200, R"({"events":[{"id":"e","kind":"masked","masked":"all"}],"cursor":"c"})",
       "events: unreadable answer: "},
      {200, R"({"events":{},"cursor":"c"})", "events: unreadable answer: "},
      {200, R"({"events":[],"cursor":"c"} trailing)", "events: unreadable answer: "},
      {200, R"({"events":[],"cursor":"bad\u0000cursor"})", "events: unreadable answer: bad cursor"},
      {404, "", "events: unavailable"},
      {503, "", "events: unavailable"},
      {401, R"({"code":"invalid_device_key"})", "events: platform answered 401"},
      {200, at_limit, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    http_.Answer(c.status, c.body);
    auto got = p.poll(ctx, "");
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().text();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text().starts_with(c.error)) << got.error().text();
  }
  http_.FailWith("dial tcp: connection refused");
  auto got = p.poll(ctx, "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "events: dial tcp: connection refused");
}

TEST_F(PollerTest, AnEmptyAnswerToAHeldPollIsFollowedByAPause) {
  http_.Answer(200, Answer({}, "c1"));                            // first poll: answered at once, no pause
  http_.Answer(200, Answer({}, "c2"));                            // held poll, empty and quick: pause
  http_.Answer(200, Answer({EventJson("e1", "blocked")}, "c3"));  // with events: no pause
  http_.Answer(200, Answer({}, "c4"));
  Poller p = Make();
  auto t = std::chrono::steady_clock::time_point{};
  p.SetClockForTest([&t] { return t; });
  RunFor(p, 4);
  // The last poll's pause is cut short by the cancellation.
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{1s, 1s}));
}

TEST_F(PollerTest, EndsAtOnceWhenCancelled) {
  Ctx ctx = Ctx::WithCancel(Ctx::Background());
  ctx.Cancel();
  Poller p = Make();
  p.Run(ctx);
  EXPECT_TRUE(http_.requests().empty());
}


}  // namespace
}  // namespace ambertide::events
