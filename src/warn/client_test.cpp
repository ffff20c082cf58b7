#include "warn/client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/testing/fake_http_client.h"

namespace ambertide::warn {
namespace {

using net::testing::FakeHttpClient;
using net::testing::HeaderPairs;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kID = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kWarning =
    R"({"warn_id":"0f8fad5b-d9cb-469f-a165-70867728950e","app":"ChatGPT","categories":["email","phone"],)"
    R"("status":"pending","expires_at":"2026-03-01T12:10:00Z","allow_mask":true,"justification_required":false})";

TEST(ValidIDTest, UUIDsInEitherCase) {
  EXPECT_TRUE(ValidID(kID));
  EXPECT_TRUE(ValidID("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  for (std::string_view bad :
       {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950e0",
        "0f8fad5bxd9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950g",
        "{f8fad5b-d9cb-469f-a165-70867728950e}"}) {
    EXPECT_FALSE(ValidID(bad)) << bad;
  }
}

TEST(GetTest, RequestAndAnswer) {
  FakeHttpClient http;
  http.Answer(200, kWarning);
  auto w = Get(Ctx::Background(), http, "https://platform.example/", "at_key", kID);
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(w->app, "ChatGPT");
  EXPECT_EQ(w->categories, (std::vector<std::string>{"email", "phone"}));
  EXPECT_TRUE(w->allow_mask);
  auto reqs = http.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].url, "https://platform.example/agent/v1/warns/0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(HeaderPairs(reqs[0]), (Headers{{"Authorization", "Bearer at_key"}}));
  EXPECT_EQ(reqs[0].limit, kMaxAnswerBytes);
}

TEST(GetTest, AnIdentifierOf35CharactersIsRefusedWithoutRequest) {
  FakeHttpClient http;
  auto w = Get(Ctx::Background(), http, "https://p", "at_key", kID.substr(0, 35));
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), ErrInvalidAnswer));
  EXPECT_EQ(w.error().text(), "warn: invalid answer");
  EXPECT_TRUE(http.requests().empty());
}

TEST(GetTest, EachRefusalCodeComesBackWithItsStatus) {
  struct Case {
    int status;
    std::string body;
    std::string code;
    bool passed_on;
  };
  const std::vector<Case> cases = {
      {404, R"({"code":"warn_not_found","title":"No such warning"})", "warn_not_found", true},
      {409, R"({"code":"warn_not_pending"})", "warn_not_pending", true},
      {422, R"({"code":"warn_acknowledge_invalid"})", "warn_acknowledge_invalid", true},
      {401, R"({"code":"invalid_device_key"})", "invalid_device_key", false},
      {500, "oops", "", false},
      {400, R"({"code":"bad code\n"})", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeHttpClient http;
    http.Answer(c.status, c.body);
    Error refused;
    auto w = Get(Ctx::Background(), http, "https://p", "at_key", kID, &refused);
    ASSERT_FALSE(w);
    EXPECT_TRUE(Is(w.error(), kErrPlatform));
    EXPECT_FALSE(Is(w.error(), ErrInvalidAnswer));
    EXPECT_EQ(w.error().text(), "warn: platform answered " + std::to_string(c.status) + " " + c.code);
    EXPECT_EQ(refused.Status, c.status);
    EXPECT_EQ(refused.Code, c.code);
    EXPECT_EQ(IsWarnRefusal(refused.Code), c.passed_on);
  }
}

TEST(GetTest, UnreadableAnswersAreNoInputError) {
  for (std::string_view body : {std::string_view("not json"), std::string_view(R"({"allow_mask":"yes"})"),
                                std::string_view(R"({"warn_id":"11111111-2222-3333-4444-555555555555"})")}) {
    FakeHttpClient http;
    http.Answer(200, body);
    auto w = Get(Ctx::Background(), http, "https://p", "at_key", kID);
    ASSERT_FALSE(w) << body;
    EXPECT_FALSE(Is(w.error(), ErrInvalidAnswer));
    EXPECT_TRUE(w.error().text().starts_with("warn: ")) << w.error().text();
  }
  FakeHttpClient http;
  http.FailWith("connection refused");
  auto w = Get(Ctx::Background(), http, "https://p", "at_key", kID);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "warn: connection refused");
}

TEST(ReadWarningTest, CleansThePlatformsTexts) {
  auto w = ReadWarning(
      R"({"app":"Chat\u0007GPT\n","status":"pending\u202e","categories":["email","bad key",""]})", kID);
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(w->warn_id, kID);  // an answer without identifier is about the warning asked for
  EXPECT_EQ(w->app, "Chat GPT");
  EXPECT_EQ(w->status, "pending");
  EXPECT_EQ(w->categories, (std::vector<std::string>{"email"}));
  EXPECT_TRUE(ReadWarning(R"({"warn_id":"0F8FAD5B-D9CB-469F-A165-70867728950E"})", kID));
}

TEST(AnswerTest, BodyAndRequest) {
  FakeHttpClient http;
  http.Answer(200, R"({"warn_id":"0f8fad5b-d9cb-469f-a165-70867728950e","status":"sent",)"
                   R"("expires_at":"2026-03-01T12:10:00Z"})");
  auto a = Answer(Ctx::Background(), http, "https://platform.example", "at_key", kID, "send",
                  "  customer asked for it \n");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->status, "sent");
  auto reqs = http.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].url, "https://platform.example/agent/v1/warns/0f8fad5b-d9cb-469f-a165-70867728950e/ack");
  EXPECT_EQ(HeaderPairs(reqs[0]),
            (Headers{{"Authorization", "Bearer at_key"}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(reqs[0].body, R"({"choice":"send","reason":"customer asked for it"})");
}

TEST(AnswerTest, ReasonGoesOnlyWithSend) {
  EXPECT_EQ(AnswerBody("mask", "because"), R"({"choice":"mask"})");
  EXPECT_EQ(AnswerBody("cancel", "because"), R"({"choice":"cancel"})");
  EXPECT_EQ(AnswerBody("send", ""), R"({"choice":"send"})");
  FakeHttpClient http;
  http.Answer(200, R"({"status":"masked"})");
  ASSERT_TRUE(Answer(Ctx::Background(), http, "https://p", "at_key", kID, "mask", "why not"));
  EXPECT_EQ(http.requests().at(0).body, R"({"choice":"mask"})");
}

TEST(AnswerTest, InvalidInputNeverReachesThePlatform) {
  struct Case {
    std::string id;
    std::string choice;
    std::string reason;
    bool ok;
  };
  const std::string k(kID);
  const std::vector<Case> cases = {
      {k, "send", std::string(501, 'r'), false},
      {k, "send", "  " + std::string(500, 'r') + "  ", true},
      {k, "send", std::string(500, 'r') + "\u00e9", false},  // 501 code points
      {k, "send", std::string(250, 'r') + std::string(250, '\0') + "\u00e9", false},
      {k, "send", "bad \xff utf-8", false},
      {k, "Send", "", false},
      {k, "", "", false},
      {k, "delete", "", false},
      {k.substr(1), "cancel", "", false},
      {k, "cancel", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice + " " + std::to_string(c.reason.size()));
    FakeHttpClient http;
    http.Answer(200, R"({"status":"cancelled"})");
    auto a = Answer(Ctx::Background(), http, "https://p", "at_key", c.id, c.choice, c.reason);
    EXPECT_EQ(a.has_value(), c.ok);
    EXPECT_EQ(http.requests().size(), c.ok ? 1u : 0u);
    if (!c.ok) {
      EXPECT_TRUE(Is(a.error(), ErrInvalidAnswer));
    }
  }
}

TEST(AnswerTest, RefusalsAndAnotherWarningsAnswer) {
  FakeHttpClient http;
  http.Answer(409, R"({"code":"warn_not_pending"})");
  Error refused;
  auto a = Answer(Ctx::Background(), http, "https://p", "at_key", kID, "cancel", "", &refused);
  ASSERT_FALSE(a);
  EXPECT_EQ(refused.Code, "warn_not_pending");
  EXPECT_EQ(a.error().text(), "warn: platform answered 409 warn_not_pending");

  http.Answer(200, R"({"warn_id":"11111111-2222-3333-4444-555555555555","status":"cancelled"})");
  a = Answer(Ctx::Background(), http, "https://p", "at_key", kID, "cancel", "");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "warn: the answer is about another warning");
}

}  // namespace
}  // namespace ambertide::warn
