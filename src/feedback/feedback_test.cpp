#include "feedback/feedback.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/testing/fake_http_client.h"

namespace ambertide::feedback {
namespace {

using net::testing::FakeHttpClient;
using net::testing::HeaderPairs;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kEvent = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(FeedbackTest, RequestBodyHasItsKeysInAscendingOrder) {
  FakeHttpClient http;
  http.Answer(201, "{}");
  ASSERT_TRUE(Send(Ctx::Background(), http, "https://platform.example/", "at_key", kEvent, "email.v2",
                   "  ChatGPT ", "\tnot an e-mail address\n"));
  auto reqs = http.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].url, "https://platform.example/agent/v1/detection-feedback");
  EXPECT_EQ(HeaderPairs(reqs[0]),
            (Headers{{"Authorization", "Bearer at_key"}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(reqs[0].body, R"({"app":"ChatGPT","comment":"not an e-mail address",)"
                          R"("event_id":"0f8fad5b-d9cb-469f-a165-70867728950e","rule_key":"email.v2"})");
  EXPECT_EQ(reqs[0].limit, kMaxAnswerBytes);

  EXPECT_EQ((Report{.EventID = std::string(kEvent), .RuleKey = "r", .App = "A"}.Json()),
            R"({"app":"A","event_id":"0f8fad5b-d9cb-469f-a165-70867728950e","rule_key":"r"})");
}

TEST(FeedbackTest, InvalidReportsNeverReachThePlatform) {
  struct Case {
    std::string event;
    std::string rule;
    std::string app;
    std::string comment;
    bool ok;
  };
  const std::string e(kEvent);
  const std::vector<Case> cases = {
      {e, "a" + std::string(63, 'b'), "App", "", true},
      {e, "a" + std::string(64, 'b'), "App", "", false},
      {e, "0rule_key.with-dots", "App", "", true},
      {e, "Email", "App", "", false},  // capital letter
      {e, "_email", "App", "", false},
      {e, "-email", "App", "", false},
      {e, "", "App", "", false},
      {e, "email rule", "App", "", false},
      {e, "email", "", "", false},
      {e, "email", " \t ", "", false},
      {e, "email", std::string(100, 'a'), "", true},
      {e, "email", std::string(101, 'a'), "", false},
      {e, "email", "App", std::string(500, 'c'), true},
      {e, "email", "App", std::string(501, 'c'), false},
      {e, "email", "App", "bad \xc3", false},
      {e.substr(0, 35), "email", "App", "", false},
      {"event-1", "email", "App", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule + " / " + c.app);
    FakeHttpClient http;
    http.Answer(201, "");
    Status st = Send(Ctx::Background(), http, "https://p", "at_key", c.event, c.rule, c.app, c.comment);
    EXPECT_EQ(st.has_value(), c.ok);
    EXPECT_EQ(http.requests().size(), c.ok ? 1u : 0u);
    if (!c.ok) {
      EXPECT_TRUE(Is(st.error(), ErrInvalidReport));
      EXPECT_EQ(st.error().text(), "feedback: invalid report");
    }
  }
}

TEST(FeedbackTest, EveryOtherStatusIsAnErrorWithTheCode) {
  struct Case {
    int status;
    std::string body;
    std::string code;
  };
  const std::vector<Case> cases = {
      {404, R"({"code":"detection_not_found"})", "detection_not_found"},
      {200, "{}", ""},
      {400, R"({"code":"bad_request","detail":"x"})", "bad_request"},
      {500, "<html>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeHttpClient http;
    http.Answer(c.status, c.body);
    Error refused;
    Status st = Send(Ctx::Background(), http, "https://p", "at_key", kEvent, "email", "App", "", &refused);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), kErrPlatform));
    EXPECT_EQ(st.error().text(), "feedback: platform answered " + std::to_string(c.status) + " " + c.code);
    EXPECT_EQ(refused.Status, c.status);
    EXPECT_EQ(refused.Code, c.code);
  }
  FakeHttpClient http;
  http.FailWith("timeout");
  Status st = Send(Ctx::Background(), http, "https://p", "at_key", kEvent, "email", "App", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "feedback: timeout");
}

}  // namespace
}  // namespace ambertide::feedback
