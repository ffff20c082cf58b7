// ambertide-devcloud's AI gateway as a process, asked by the agent's own hook check over the agent's HTTP
// client: what is masked, blocked and refused, and how its faults and delays reach the agent.
#include <gtest/gtest.h>

#include "base/json_writer.h"
#include "harness/devcloud.h"
#include "hookcheck/gateway.h"
#include "localapi/backend.h"
#include "net/io.h"
#include "net/pool_http_client.h"

namespace ambertide::harness {
namespace {

class DevCloudGatewayTest : public DevCloudTest {
 protected:
  Result<localapi::HookOut> Check(const std::vector<std::string>& inputs, std::string key = std::string(kTestKey),
                                  std::string mode = "enforce", Ctx ctx = Ctx::Background()) {
    return hookcheck::checkAtGateway(ctx, http_, cloud_->api_url() + "/", key, mode, "claude_code", "tool_input",
                                     inputs);
  }

  void Control(std::string_view body) {
    auto r = cloud_->Control("POST", "/control/gateway", body);
    ASSERT_TRUE(r) << r.error().text();
  }

  net::IoPool pool_{1};
  net::PoolHttpClient http_{pool_.executor(), nullptr, "ambertide-agent/test"};
};

TEST_F(DevCloudGatewayTest, MasksAndBlocksWhatItFinds) {
  auto out = Check({"Mail ana.maria.popescu@example.com, card 4111 1111 1111 1111, IBAN RO49AAAA1B31007593840000",
                    "AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE", "RATE=1.50"});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->mode, "enforce");
  ASSERT_EQ(out->results.size(), 3u);
  EXPECT_EQ(out->results[0].output, "Mail at_mask_email_1, card at_mask_card_number_1, IBAN at_mask_iban_1");
  EXPECT_EQ(out->results[0].masked, (std::vector<std::string>{"card_number", "email", "iban"}));
  EXPECT_EQ(out->results[1].output, std::nullopt);
  EXPECT_EQ(out->results[1].blocked, std::vector<std::string>{"aws_access_key"});
  EXPECT_EQ(out->results[2].output, "RATE=1.50");
  EXPECT_EQ(out->message, "Sensitive data was found. The organization's AI policy applies to coding assistants.");
  EXPECT_EQ(out->policy_url, "https://policy.devcloud.example/ai");
}

TEST_F(DevCloudGatewayTest, RefusalsReachTheAgentWithTheirCodes) {
  auto unknown = Check({"x"}, "at_unknown");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(localapi::RefusedCode(unknown.error()), "invalid_api_key");

  Control(R"({"refuse":{"status":429,"code":"rate_limited","title":"slow down"}})");
  auto limited = Check({"x"});
  ASSERT_FALSE(limited);
  EXPECT_EQ(localapi::RefusedCode(limited.error()), "rate_limited");

  Control(R"({"refuse":{"status":403,"code":"org_suspended"}})");
  EXPECT_EQ(localapi::RefusedCode(Check({"x"}).error()), "refused");
}

TEST_F(DevCloudGatewayTest, FaultsAndDelay) {
  struct Case {
    std::string fault;
    std::string refused;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{"bad_gateway", "", "hook check: HTTP 502"},
                                         {"unreadable", "", "hook check: unreadable answer"},
                                         {"wrong_mode", "", "hook check: unreadable answer"},
                                         {"wrong_count", "", "hook check: unreadable answer"},
                                         {"oversized", "too_large", ""}}) {
    Control(R"({"fault":")" + c.fault + R"("})");
    auto out = Check({"ana@example.com"});
    ASSERT_FALSE(out) << c.fault;
    EXPECT_EQ(localapi::RefusedCode(out.error()), c.refused) << c.fault;
    if (!c.error.empty()) {
      EXPECT_EQ(out.error().text(), c.error);
    }
  }

  Control(R"({"reset":true,"slow_ms":60000})");
  auto late = Check({"x"}, std::string(kTestKey), "monitor", Ctx::WithTimeout(Ctx::Background(), std::chrono::milliseconds(200)));
  ASSERT_FALSE(late);
  EXPECT_EQ(hookcheck::hookErrorCode(late.error()), "timeout");
}

}  // namespace
}  // namespace ambertide::harness
