#include "hookcheck/gateway.h"

#include <gtest/gtest.h>

#include "localapi/backend.h"
#include "net/testing/fake_http_client.h"

namespace ambertide::hookcheck {
namespace {

using net::testing::FakeHttpClient;
using net::testing::HeaderPairs;
using Pairs = std::vector<std::pair<std::string, std::string>>;

const std::vector<std::string> kInputs = {"mail ana@example.com", "<b>&</b>"};

Result<localapi::HookOut> Check(FakeHttpClient& http, std::string_view mode = "enforce",
                                const std::vector<std::string>& inputs = kInputs) {
  return checkAtGateway(Ctx::Background(), http, "https://p.example//", "at_dev", mode, "claude_code",
                        "tool_input", inputs);
}

TEST(GatewayTest, RequestAndCleanedAnswer) {
  FakeHttpClient http;
  http.Answer(200, R"({"mode":"enforce","results":[
      {"output":"mail at_mask_1","masked":["email","Email","has space",""],"blocked":[],"alerted":null},
      {"output":null,"blocked":["SECRET!"],"alerted":["x_1"],"extra":1}],
    "notice":{"user_message":"\tAsk IT\u0007 first.\n\nThanks\u200b!","policy_url":"https://acme.example/ai"},
    "unknown":true})");
  auto out = Check(http);
  ASSERT_TRUE(out) << out.error().text();

  auto reqs = http.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].url, "https://p.example/v1/hooks/check");
  EXPECT_EQ(HeaderPairs(reqs[0]), (Pairs{{"Authorization", "Bearer at_dev"}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(reqs[0].body,
            R"({"app":"claude_code","event":"tool_input","inputs":["mail ana@example.com","<b>&</b>"],)"
            R"("mode":"enforce"})");
  EXPECT_EQ(reqs[0].limit, 33554433u);
  EXPECT_EQ(reqs[0].timeout, std::chrono::seconds(20));

  EXPECT_EQ(out->mode, "enforce");
  ASSERT_EQ(out->results.size(), 2u);
  EXPECT_EQ(out->results[0].output, "mail at_mask_1");
  EXPECT_EQ(out->results[0].masked, std::vector<std::string>{"email"});
  EXPECT_TRUE(out->results[0].blocked.empty());
  EXPECT_TRUE(out->results[0].alerted.empty());
  EXPECT_EQ(out->results[1].output, std::nullopt);
  EXPECT_EQ(out->results[1].blocked, std::vector<std::string>{"sensitive_data"});
  EXPECT_EQ(out->results[1].alerted, std::vector<std::string>{"x_1"});
  EXPECT_EQ(out->message, "Ask IT first. Thanks !");
  EXPECT_EQ(out->policy_url, "https://acme.example/ai");
}

TEST(GatewayTest, StatusesAndRefusals) {
  struct Case {
    int status;
    std::string body;
    std::string refused;  // the refusal code, or empty
    std::string error;    // the error text otherwise
  };
  std::vector<Case> cases = {
      {413, "", "too_large", ""},
      {413, R"({"code":"rate_limited"})", "too_large", ""},
      {429, R"({"code":"rate_limited"})", "rate_limited", ""},
      {403, R"({"code":"org_suspended"})", "refused", ""},
      {400, "not json", "refused", ""},
      {401, R"({"code":7})", "refused", ""},
      {404, "", "refused", ""},
      {502, R"({"code":"rate_limited"})", "", "hook check: HTTP 502"},
      {500, "", "", "hook check: HTTP 500"},
      {301, "", "", "hook check: HTTP 301"},
      {204, "", "", "hook check: HTTP 204"},
  };
  for (std::string_view code : gatewayRefusals) {
    cases.push_back({403, R"({"code":")" + std::string(code) + R"(","title":"x"})", std::string(code), ""});
  }
  for (const auto& c : cases) {
    FakeHttpClient http;
    http.Answer(c.status, c.body);
    auto out = Check(http);
    ASSERT_FALSE(out) << c.status;
    EXPECT_EQ(localapi::RefusedCode(out.error()), c.refused) << c.status << " " << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(out.error().text(), c.error);
      EXPECT_EQ(hookErrorCode(out.error()), "unavailable");
    } else {
      EXPECT_EQ(hookErrorCode(out.error()), c.refused);
    }
  }
}

TEST(GatewayTest, UnreadableAnswers) {
  const std::vector<std::string> bodies = {
      R"({"mode":"monitor","results":[{"output":"a"},{"output":"b"}]})",
      R"({"mode":"enforce","results":[{"output":"a"},{"output":"b"},{"output":"c"}]})",
      R"({"mode":"enforce","results":[{"output":"a"}]})",
      R"({"mode":"enforce"})",
      R"({"mode":"enforce","results":{"0":{}}})",
      R"({"mode":"enforce","results":[{"output":1},{"output":"b"}]})",
      R"({"mode":"enforce","results":[{"masked":"email"},{}]})",
      R"({"mode":"enforce","results":[{"masked":[1]},{}]})",
      R"({"mode":"enforce","results":[{},{}],"notice":"text"})",
      R"({"mode":"enforce","results":[{},{}]} trailing)",
      R"([{"mode":"enforce"}])",
      "",
      "not json",
  };
  for (const auto& body : bodies) {
    FakeHttpClient http;
    http.Answer(200, body);
    auto out = Check(http);
    ASSERT_FALSE(out) << body;
    EXPECT_EQ(out.error().text(), "hook check: unreadable answer") << body;
    EXPECT_TRUE(Is(out.error(), kErrUnreadable));
  }
  // Keys are matched without regard to case; results may leave everything out.
  FakeHttpClient http;
  http.Answer(200, R"({"MODE":"monitor","Results":[{},null],"notice":null})");
  auto out = Check(http, "monitor");
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->mode, "monitor");
  ASSERT_EQ(out->results.size(), 2u);
  EXPECT_EQ(out->results[0].output, std::nullopt);
  EXPECT_EQ(out->message, "");
}

TEST(GatewayTest, AnswerSizeLimit) {
  std::string good = R"({"mode":"enforce","results":[{"output":"a"},{"output":"b"}]})";
  std::string full = good;
  full.resize(kMaxAnswerBytes, ' ');
  FakeHttpClient http;
  http.Answer(200, full);
  EXPECT_TRUE(Check(http));
  full.push_back(' ');
  http.Answer(200, full);
  auto out = Check(http);
  ASSERT_FALSE(out);
  EXPECT_EQ(localapi::RefusedCode(out.error()), "too_large");
}

// A client whose call lasts until the context ends.
class HangingClient : public net::HttpClient {
 public:
  Result<net::HttpAnswer> Do(const Ctx& ctx, const net::HttpRequest&) override {
    ctx.Wait();
    return Fail("read: operation canceled");
  }
};

TEST(GatewayTest, TransportFailures) {
  FakeHttpClient http;
  http.FailWith("dial tcp: connection refused");
  auto out = Check(http);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "hook check: ai-gateway unreachable");
  EXPECT_EQ(hookErrorCode(out.error()), "unavailable");

  HangingClient slow;
  Ctx ctx = Ctx::WithTimeout(Ctx::Background(), std::chrono::milliseconds(20));
  out = checkAtGateway(ctx, slow, "https://p.example", "at_dev", "enforce", "codex", "prompt", {"x"});
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), kErrDeadlineExceeded));
  EXPECT_EQ(hookErrorCode(out.error()), "timeout");
  EXPECT_EQ(localapi::RefusedCode(out.error()), "");
}

TEST(CleaningTest, KeysOnly) {
  EXPECT_EQ(keysOnly({"Email", "has space", "email"}), std::vector<std::string>{"email"});
  EXPECT_EQ(keysOnly({"Email", "has space"}), std::vector<std::string>{"sensitive_data"});
  EXPECT_TRUE(keysOnly({}).empty());
  EXPECT_EQ(keysOnly({std::string(64, 'a'), std::string(65, 'b'), "", "a-b", "a\nb", "card_4", "é"}),
            (std::vector<std::string>{std::string(64, 'a'), "card_4"}));
}

TEST(CleaningTest, PlainTextAndLinks) {
  EXPECT_EQ(plainText("  one\ttwo\r\n\x01three\u202e four  ", 1000), "one two three four");
  EXPECT_EQ(plainText(std::string(1500, 'x'), 1000), std::string(1000, 'x'));
  EXPECT_EQ(plainText("\xff\xfe", 10), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(plainText(std::string("a\0b", 3), 10), "a b");

  EXPECT_EQ(httpsLink("https://acme.example/ai?x=1#p"), "https://acme.example/ai?x=1#p");
  EXPECT_EQ(httpsLink("https://acme.example:8443/ai"), "https://acme.example:8443/ai");
  for (std::string bad : {"http://acme.example/ai", "https://user:pw@acme.example/", "https://user@acme.example/",
                          "javascript:alert(1)", "https:///path", "https://acme.example/a b", "acme.example/ai",
                          "", "https://acme.example/\n"}) {
    EXPECT_EQ(httpsLink(bad), "") << bad;
  }
  std::string longest = "https://acme.example/" + std::string(500 - 21, 'a');
  EXPECT_EQ(httpsLink(longest), longest);
  EXPECT_EQ(httpsLink(longest + "a"), "");
}

TEST(CleaningTest, ANoticeWithoutAGoodLinkKeepsItsMessage) {
  FakeHttpClient http;
  http.Answer(200, R"({"mode":"enforce","results":[{"output":"a"},{"output":"b"}],
                      "notice":{"user_message":"Read the policy.","policy_url":"http://acme.example/ai"}})");
  auto out = Check(http);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->message, "Read the policy.");
  EXPECT_EQ(out->policy_url, "");
}

}  // namespace
}  // namespace ambertide::hookcheck
