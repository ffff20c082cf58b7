#include "devcloud/gateway.h"

#include <gtest/gtest.h>

#include <future>

#include "base/json_read.h"
#include "devcloud/platform_api.h"
#include "devcloud/testing_call.h"

namespace ambertide::devcloud {
namespace {

class GatewayTest : public ::testing::Test {
 protected:
  GatewayTest() {
    state_.With([](StateData& d) {
      d.keys.insert("at_proxy_key");
      EXPECT_TRUE(AddDevice(d, Device{.id = "dev-1", .key = "at_dev", .via = "control"}));
      EXPECT_TRUE(AddDevice(d, Device{.id = "dev-2", .key = "at_gone", .via = "control"}));
      EXPECT_TRUE(SetRevoked(d, "dev-2", true));
    });
    AddGatewayRoutes(api_, gateway_);
    AddGatewayControlRoutes(control_, gateway_);
  }

  HttpAnswer Check(std::string body, std::string key = "at_dev") {
    HttpRequest req;
    req.method = "POST";
    req.path = req.target = std::string(kHookCheckPath);
    if (!key.empty()) req.headers.emplace_back("Authorization", "Bearer " + key);
    req.body = std::move(body);
    std::optional<HttpAnswer> out;
    api_.Dispatch(req, [&](HttpAnswer a) { out = std::move(a); });
    EXPECT_TRUE(out.has_value());
    return out.value_or(HttpAnswer{});
  }

  HttpAnswer Control(std::string body) { return CallRoute(control_, "POST", "/control/gateway", std::move(body)); }

  static std::string Code(const HttpAnswer& a) {
    auto v = json::Parse(a.body);
    if (!v || !v->is_object() || !v->as_object().contains("code")) return "<no code>";
    return std::string(v->as_object().at("code").as_string());
  }

  State state_;
  Gateway gateway_{state_};
  Router api_;
  Router control_;
};

TEST_F(GatewayTest, MasksBlocksAndAlertsByCategory) {
  auto a = Check(R"({"app":"claude_code","event":"tool_input","inputs":[
      "mail ana@example.com and again ana@example.com, then bo@example.org",
      "key AKIAIOSFODNN7EXAMPLE for ana@example.com",
      "nothing here"],"mode":"enforce"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            R"({"mode":"enforce","results":[)"
            R"({"output":"mail at_mask_email_1 and again at_mask_email_1, then at_mask_email_2","masked":["email"],)"
            R"("blocked":[],"alerted":[]},)"
            R"({"output":null,"masked":["email"],"blocked":["aws_access_key"],"alerted":[]},)"
            R"({"output":"nothing here","masked":[],"blocked":[],"alerted":[]}],)"
            R"("notice":{"user_message":"Sensitive data was found. The organization's AI policy applies to coding )"
            R"(assistants.","policy_url":"https://policy.devcloud.example/ai"}})");

  ASSERT_EQ(Control(R"({"actions":{"email":"alert","aws_access_key":"off"},"notice":null})").status, 200);
  a = Check(R"({"app":"codex","event":"prompt","inputs":["ana@example.com AKIAIOSFODNN7EXAMPLE"],"mode":"monitor"})");
  EXPECT_EQ(a.body,
            R"({"mode":"monitor","results":[{"output":"ana@example.com AKIAIOSFODNN7EXAMPLE","masked":[],)"
            R"("blocked":[],"alerted":["email"]}],"notice":null})");
}

TEST_F(GatewayTest, Keys) {
  const std::string body = R"({"app":"cursor","event":"prompt","inputs":["x"],"mode":"enforce"})";
  EXPECT_EQ(Check(body, "at_dev").status, 200);
  EXPECT_EQ(Check(body, "at_proxy_key").status, 200);
  struct Case {
    std::string key;
    std::string code;
  };
  for (const auto& c : std::vector<Case>{{"", "device_key_required"},
                                         {"at_unknown", "invalid_api_key"},
                                         {"at_gone", "api_key_revoked"}}) {
    auto a = Check(body, c.key);
    EXPECT_EQ(a.status, 401) << c.key;
    EXPECT_EQ(Code(a), c.code) << c.key;
  }
}

TEST_F(GatewayTest, BadRequests) {
  for (std::string body : {"", "not json", "[]", R"({"app":"x","event":"prompt","inputs":"a","mode":"enforce"})",
                           R"({"app":"x","event":"prompt","inputs":[1],"mode":"enforce"})",
                           R"({"app":"x","event":"prompt","inputs":[],"mode":"audit"})",
                           R"({"app":"","event":"prompt","inputs":[],"mode":"enforce"})"}) {
    auto a = Check(body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(Code(a), "bad_request") << body;
  }
}

TEST_F(GatewayTest, RefusalsAndFaults) {
  const std::string body = R"({"app":"cursor","event":"prompt","inputs":["ana@example.com"],"mode":"enforce"})";
  ASSERT_EQ(Control(R"({"refuse":{"status":429,"code":"rate_limited","title":"slow down"}})").status, 200);
  auto a = Check(body);
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(Code(a), "rate_limited");
  ASSERT_EQ(Control(R"({"refuse":null,"fault":"bad_gateway"})").status, 200);
  EXPECT_EQ(Check(body).status, 502);
  ASSERT_EQ(Control(R"({"fault":"server_error"})").status, 200);
  EXPECT_EQ(Check(body).status, 500);

  ASSERT_EQ(Control(R"({"fault":"unreadable"})").status, 200);
  a = Check(body);
  EXPECT_EQ(a.status, 200);
  EXPECT_FALSE(json::Parse(a.body));

  ASSERT_EQ(Control(R"({"fault":"wrong_mode"})").status, 200);
  EXPECT_EQ(json::Parse(Check(body).body)->as_object().at("mode").as_string(), "monitor");
  ASSERT_EQ(Control(R"({"fault":"wrong_count"})").status, 200);
  EXPECT_EQ(json::Parse(Check(body).body)->as_object().at("results").as_array().size(), 2u);
  ASSERT_EQ(Control(R"({"fault":"oversized"})").status, 200);
  a = Check(body);
  EXPECT_GT(a.body.size(), size_t{32} << 20);
  EXPECT_TRUE(json::Parse(a.body));

  // Reset: defaults again, counters zero.
  a = Control(R"({"reset":true})");
  auto v = json::Parse(a.body);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_object().at("fault").as_string(), "");
  EXPECT_EQ(v->as_object().at("stats").as_object().at("checks").as_int64(), 0);
  EXPECT_EQ(Check(body).status, 200);
  v = json::Parse(CallRoute(control_, "GET", "/control/gateway").body);
  EXPECT_EQ(v->as_object().at("stats").as_object().at("checks").as_int64(), 1);
  EXPECT_EQ(v->as_object().at("stats").as_object().at("last_request").as_string(), body);
  EXPECT_EQ(v->as_object().at("stats").as_object().at("last_authorization").as_string(), "Bearer at_dev");
}

TEST_F(GatewayTest, ControlRefusesWrongMembersWhole) {
  for (std::string body : {R"({"actions":{"email":"shred"}})", R"({"actions":{"phone":"mask"}})",
                           R"({"fault":"melt"})", R"({"slow_ms":-1})", R"({"refuse":{"status":200}})",
                           R"({"notice":"text"})", R"({"unknown":1})",
                           R"({"fault":"bad_gateway","actions":{"email":"shred"}})"}) {
    EXPECT_EQ(Control(body).status, 400) << body;
  }
  auto v = json::Parse(CallRoute(control_, "GET", "/control/gateway").body);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_object().at("fault").as_string(), "");
  EXPECT_EQ(v->as_object().at("actions").as_object().at("email").as_string(), "mask");
}

TEST_F(GatewayTest, SlowAnswersAreHeldBack) {
  ASSERT_EQ(Control(R"({"slow_ms":60000})").status, 200);
  HttpRequest req;
  req.method = "POST";
  req.path = req.target = std::string(kHookCheckPath);
  req.headers.emplace_back("Authorization", "Bearer at_dev");
  req.body = R"({"app":"cursor","event":"prompt","inputs":["x"],"mode":"enforce"})";
  std::promise<HttpAnswer> answered;
  std::optional<Gateway> slow;
  slow.emplace(state_);
  slow->SetSettings(gateway_.Settings());
  slow->Handle(req, [&](HttpAnswer a) { answered.set_value(std::move(a)); });
  auto f = answered.get_future();
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  // Destroying the gateway sends what it still holds.
  slow.reset();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(f.get().status, 200);
}

}  // namespace
}  // namespace ambertide::devcloud
