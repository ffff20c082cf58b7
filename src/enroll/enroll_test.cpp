#include "enroll/enroll.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/testing/fake_http_client.h"

namespace ambertide::enroll {
namespace {

using net::testing::FakeHttpClient;
using net::testing::HeaderPairs;
using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kGoodAnswer =
    R"({"device_id":"dev-1","key":"at_secret","uninstall_secret":"",)"
    R"("config":{"forward_proxy":"https://fp.example","hosts":["api.example.com"],)"
    R"("ca_certificate_pem":null,"policy_public_key":"cGs="}})";

TEST(RequestTest, EncodesMembersInOrder) {
  Request req{"tok\"1", "pc-7", "windows", "1.0.0"};
  EXPECT_EQ(req.Json(), R"({"token":"tok\"1","hostname":"pc-7","os":"windows","agent_version":"1.0.0"})");

  SignInRequest with_org{"pc-7", "windows", "1.0.0", "acme"};
  EXPECT_EQ(with_org.Json(),
            R"({"hostname":"pc-7","os":"windows","agent_version":"1.0.0","organization":"acme"})");
  SignInRequest without_org{"pc-7", "windows", "1.0.0", ""};
  EXPECT_EQ(without_org.Json(), R"({"hostname":"pc-7","os":"windows","agent_version":"1.0.0"})");
}

TEST(EnrollTest, PostsTokenRequestToTheServerWithoutItsTrailingSlash) {
  struct Case {
    std::string server;
    std::string url;  // empty: refused before any request
  };
  const std::vector<Case> cases = {
      {"http://localhost:8080/", "http://localhost:8080/agent/v1/enroll"},
      {"http://127.0.0.1:9//", "http://127.0.0.1:9/agent/v1/enroll"},
      {"https://platform.example/tenant/", "https://platform.example/tenant/agent/v1/enroll"},
      {"http://platform.example", ""},
      {"https://", ""},
      {"ftp://platform.example", ""},
      {"https://user@platform.example", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    FakeHttpClient http;
    http.Answer(201, kGoodAnswer);
    auto r = Enroll(Ctx::Background(), http, c.server, "tok", "pc-7", "windows", "1.0.0");
    if (c.url.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "server must be an https:// URL (http:// only for localhost)");
      EXPECT_TRUE(http.requests().empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    auto reqs = http.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& req = reqs[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.url, c.url);
    EXPECT_EQ(req.body, R"({"token":"tok","hostname":"pc-7","os":"windows","agent_version":"1.0.0"})");
    EXPECT_EQ(req.limit, 1u << 20);
    EXPECT_EQ(req.timeout, std::chrono::seconds(30));
    EXPECT_EQ(HeaderPairs(req), (Pairs{{"Content-Type", "application/json"}}));
  }
}

TEST(EnrollTest, ChecksEveryAnswer) {
  std::string oversized = std::string(R"({"device_id":"dev-1","key":"at_k","uninstall_secret":")") +
                          std::string(1 << 20, 'x') + R"(","config":{"forward_proxy":"https://fp.example"}})";
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"good", 201, std::string(kGoodAnswer), ""},
      {"shortest key", 201, R"({"key":"at_","config":{"forward_proxy":"https://fp"}})", ""},
      {"key without prefix", 201, R"({"key":"xt_abc","config":{"forward_proxy":"https://fp"}})",
       "enroll: response is missing the key or forward-proxy URL"},
      {"no key", 201, R"({"config":{"forward_proxy":"https://fp"}})",
       "enroll: response is missing the key or forward-proxy URL"},
      {"no forward proxy", 201, R"({"key":"at_k","config":{"hosts":[]}})",
       "enroll: response is missing the key or forward-proxy URL"},
      {"no config", 201, R"({"key":"at_k"})", "enroll: response is missing the key or forward-proxy URL"},
      {"not json", 201, "<html>", "enroll: unreadable response: invalid JSON at offset 0: syntax error"},
      {"empty body", 201, "", "enroll: unreadable response: unexpected end of JSON input"},
      {"wrong type", 201, R"({"key":7})",
       R"(enroll: unreadable response: json: cannot unmarshal number into field "key" of type string)"},
      {"oversized", 201, oversized, "enroll: unreadable response: unexpected end of JSON input"},
      {"200 is a refusal", 200, R"({"code":"not_now","title":"Not now"})",
       "enroll: platform answered 200 not_now Not now"},
      {"unreadable refusal", 500, "oops", "enroll: platform answered 500  "},
      {"half-readable refusal", 403, R"({"code":5,"title":"Forbidden"})",
       "enroll: platform answered 403  Forbidden"},
      {"token rejected", 401, R"({"code":"bad","title":"x"})",
       "enrollment token is invalid, revoked, expired or used up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpClient http;
    http.Answer(c.status, c.body);
    PlatformError refused;
    auto r =
        Enroll(Ctx::Background(), http, "https://platform.example", "tok", "pc", "windows", "1", &refused);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    if (c.status != 201) {
      EXPECT_EQ(refused.Status, c.status);
    }
  }
}

TEST(EnrollTest, RefusalsKeepTheirIdentityAndDetails) {
  FakeHttpClient http;
  http.Answer(403, R"({"code":"org_forbidden","title":"Forbidden"})");
  PlatformError refused;
  auto r = Enroll(Ctx::Background(), http, "https://p.example", "tok", "pc", "windows", "1", &refused);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrPlatform));
  EXPECT_EQ(refused.Code, "org_forbidden");
  EXPECT_EQ(refused.Title, "Forbidden");

  http.Answer(401, "");
  r = Enroll(Ctx::Background(), http, "https://p.example", "tok", "pc", "windows", "1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrTokenRejected));

  http.FailWith("dial tcp: connection refused");
  r = Enroll(Ctx::Background(), http, "https://p.example", "tok", "pc", "windows", "1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "enroll: dial tcp: connection refused");
}

TEST(EnrollTest, DecodesNullAndAbsentApart) {
  auto r = DecodeResult(
      R"({"KEY":"at_k","Device_ID":"d","extra":1,"pause_secret":"JBSWY3DP","config":{"forward_proxy":"https://fp","hosts":[],)"
      R"("ca_certificate_pem":"","policy_public_key":null}})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Key, "at_k");
  EXPECT_EQ(r->DeviceID, "d");
  EXPECT_EQ(r->PauseSecret, "JBSWY3DP");
  ASSERT_TRUE(r->Config.Hosts.has_value());
  EXPECT_TRUE(r->Config.Hosts->empty());
  EXPECT_EQ(r->Config.CACertificatePEM, std::optional<std::string>(""));
  EXPECT_FALSE(r->Config.PolicyPublicKey.has_value());

  r = DecodeResult(R"({"key":"at_k","config":{"forward_proxy":"https://fp","hosts":null}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->PauseSecret, "") << "the pause secret is optional";
  EXPECT_FALSE(r->Config.Hosts.has_value());
  EXPECT_FALSE(r->Config.CACertificatePEM.has_value());
}

TEST(EnrollBySignInTest, SendsTheAccessTokenAndMapsRefusal) {
  FakeHttpClient http;
  auto r = EnrollBySignIn(Ctx::Background(), http, "https://p.example", "", "pc", "windows", "1", "acme");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrSignInNotAccepted));
  EXPECT_TRUE(http.requests().empty());

  http.Answer(201, kGoodAnswer);
  r = EnrollBySignIn(Ctx::Background(), http, "https://p.example/", "eyJ.a.b", "pc", "windows", "1", "");
  ASSERT_TRUE(r) << r.error().text();
  auto reqs = http.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].url, "https://p.example/agent/v1/enroll/sign-in");
  EXPECT_EQ(reqs[0].body, R"({"hostname":"pc","os":"windows","agent_version":"1"})");
  EXPECT_EQ(reqs[0].limit, 1u << 20);
  EXPECT_EQ(reqs[0].timeout, std::chrono::seconds(30));
  EXPECT_EQ(HeaderPairs(reqs[0]),
            (Pairs{{"Content-Type", "application/json"}, {"Authorization", "Bearer eyJ.a.b"}}));

  http.Answer(401, R"({"code":"expired"})");
  r = EnrollBySignIn(Ctx::Background(), http, "https://p.example", "eyJ.a.b", "pc", "windows", "1", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "enroll: the sign-in was not accepted");
  EXPECT_TRUE(Is(r.error(), kErrSignInNotAccepted));
}

}  // namespace
}  // namespace ambertide::enroll
