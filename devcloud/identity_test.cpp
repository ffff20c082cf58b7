#include "devcloud/identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/json_read.h"
#include "devcloud/platform_api.h"

namespace ambertide::devcloud {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr std::string_view kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr std::string_view kRedirect = "http://127.0.0.1:53111/callback";

HttpRequest Req(std::string method, std::string target, std::string body = "",
                std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpRequest r;
  r.method = std::move(method);
  r.target = target;
  size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.headers.emplace_back("Host", "127.0.0.1:8080");
  return r;
}

std::string Param(std::string_view location, std::string_view name) {
  auto form = ParseForm(location.substr(location.find('?') + 1));
  if (!form) return "<bad>";
  for (const auto& [k, v] : *form) {
    if (k == name) return v;
  }
  return "";
}

std::string Json(const HttpAnswer& a, std::string_view member) {
  auto v = json::Parse(a.body);
  if (!v || !v->is_object() || !v->get_object().contains(member)) return "<none>";
  const auto& m = v->get_object().at(member);
  return m.is_string() ? std::string(m.get_string()) : bj::serialize(m);
}

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.With([](StateData& d) {
      Device dev{.id = "dev-1", .key = "at_device"};
      ASSERT_TRUE(AddDevice(d, dev));
    });
    idp_.SetClock([this] { return now_; });
  }

  HttpAnswer Authorize(std::string redirect = std::string(kRedirect), std::string extra = "") {
    std::string q = "response_type=code&client_id=ambertide-agent&redirect_uri=" + FormEscape(redirect) +
                    "&state=st-1&code_challenge=" + S256Challenge(kVerifier) + "&code_challenge_method=S256" +
                    extra;
    return idp_.Authorize(Req("GET", "/idp/authorize?" + q));
  }
  std::string Code() {
    HttpAnswer a = Authorize();
    EXPECT_EQ(a.status, 302) << a.body;
    for (const auto& [k, v] : a.headers) {
      if (k == "Location") return Param(v, "code");
    }
    return "";
  }
  HttpAnswer Exchange(const std::string& code, std::string_view verifier = kVerifier,
                      std::string_view redirect = kRedirect) {
    std::string form = "grant_type=authorization_code&code=" + FormEscape(code) +
                       "&redirect_uri=" + FormEscape(redirect) +
                       "&client_id=ambertide-agent&code_verifier=" + std::string(verifier);
    return idp_.Token(Req("POST", "/idp/token", form));
  }
  HttpAnswer PutUser(std::string_view token, std::string key = "at_device") {
    return idp_.PutUser(Req("PUT", "/agent/v1/user", "{\"access_token\":\"" + std::string(token) + "\"}",
                            {{"Authorization", "Bearer " + key}}));
  }

  State state_;
  IdentityProvider idp_{state_};
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

TEST(IdentityForm, DecodesEscapesAndRefusesBrokenOnes) {
  auto f = ParseForm("a=1&b=x+y%2Fz&&c&d=%e2%82%ac");
  ASSERT_TRUE(f);
  std::vector<std::pair<std::string, std::string>> want = {{"a", "1"}, {"b", "x y/z"}, {"c", ""}, {"d", "€"}};
  EXPECT_EQ(*f, want);
  EXPECT_FALSE(ParseForm("a=%"));
  EXPECT_FALSE(ParseForm("a=%4"));
  EXPECT_FALSE(ParseForm("a=%zz"));
  EXPECT_EQ(FormEscape("a b/c~"), "a%20b%2Fc~");
}

TEST(IdentityForm, OnlyLoopbackHttpRedirects) {
  for (std::string_view good : {"http://127.0.0.1:5000/callback", "http://localhost/cb", "http://[::1]:1/x",
                                "http://127.9.8.7:80/"}) {
    EXPECT_TRUE(IsLoopbackRedirect(good)) << good;
  }
  for (std::string_view bad : {"https://127.0.0.1/cb", "http://example.com/cb", "http://128.0.0.1/",
                               "http://user@127.0.0.1/", "http://127.0.0.1.example.com/",
                               "http://127.0.0.1/#f", "ambertide-tray:callback", "", "http://1270.0.0.1/"}) {
    EXPECT_FALSE(IsLoopbackRedirect(bad)) << bad;
  }
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(S256Challenge(kVerifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST_F(IdentityTest, DiscoveryNamesTheIssuerAndItsEndpoints) {
  HttpAnswer a = idp_.Discovery(Req("GET", "/idp/.well-known/openid-configuration"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(Json(a, "issuer"), "http://127.0.0.1:8080/idp");
  EXPECT_EQ(Json(a, "authorization_endpoint"), "http://127.0.0.1:8080/idp/authorize");
  EXPECT_EQ(Json(a, "token_endpoint"), "http://127.0.0.1:8080/idp/token");
}

TEST_F(IdentityTest, CodeFlowIssuesATokenThePlatformAccepts) {
  HttpAnswer auth = Authorize();
  ASSERT_EQ(auth.status, 302);
  std::string location;
  for (const auto& [k, v] : auth.headers) {
    if (k == "Location") location = v;
  }
  EXPECT_THAT(location, ::testing::StartsWith(std::string(kRedirect) + "?code="));
  EXPECT_EQ(Param(location, "state"), "st-1");
  EXPECT_EQ(Param(location, "iss"), "http://127.0.0.1:8080/idp");

  HttpAnswer tok = Exchange(Param(location, "code"));
  ASSERT_EQ(tok.status, 200) << tok.body;
  EXPECT_EQ(Json(tok, "token_type"), "Bearer");
  std::string token = Json(tok, "access_token");
  EXPECT_TRUE(state_.With([&](const StateData& d) { return d.enroll.access_tokens.contains(token); }));

  HttpAnswer user = PutUser(token);
  EXPECT_EQ(user.status, 200);
  EXPECT_EQ(Json(user, "user_email"), std::string(kDefaultTestUser));
  EXPECT_EQ(state_.With([](const StateData& d) { return d.devices.at("dev-1").user_email; }),
            kDefaultTestUser);
  HttpAnswer out =
      idp_.DeleteUser(Req("DELETE", "/agent/v1/user", "", {{"Authorization", "Bearer at_device"}}));
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, R"({"user_email":null})");
  EXPECT_EQ(state_.With([](const StateData& d) { return d.devices.at("dev-1").user_email; }), "");
}

TEST_F(IdentityTest, ExchangeRefusals) {
  struct Case {
    std::string name;
    std::string verifier;
    std::string redirect;
    std::string error;
  };
  std::vector<Case> cases = {
      {"wrong verifier", std::string(kVerifier.substr(1)) + "A", std::string(kRedirect), "invalid_grant"},
      {"short verifier", "abc", std::string(kRedirect), "invalid_grant"},
      {"other redirect", std::string(kVerifier), "http://127.0.0.1:1/callback", "invalid_grant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string code = Code();
    HttpAnswer a = Exchange(code, c.verifier, c.redirect);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(Json(a, "error"), c.error);
    // A failed exchange used the code up too.
    EXPECT_EQ(Json(Exchange(code), "error"), "invalid_grant");
  }
  std::string code = Code();
  ASSERT_EQ(Exchange(code).status, 200);
  HttpAnswer reused = Exchange(code);
  EXPECT_EQ(reused.status, 400);
  EXPECT_EQ(Json(reused, "error"), "invalid_grant");

  code = Code();
  now_ += kCodeLifetime + 1s;
  EXPECT_EQ(Json(Exchange(code), "error"), "invalid_grant") << "expired";
  HttpAnswer grant = idp_.Token(Req("POST", "/idp/token", "grant_type=password&username=a"));
  EXPECT_EQ(Json(grant, "error"), "unsupported_grant_type");
}

TEST_F(IdentityTest, AuthorizationRefusals) {
  // Never redirected: a redirect URI that is not loopback, or an unknown client.
  for (std::string bad : {"https://evil.example/cb", "http://evil.example/cb"}) {
    HttpAnswer a = Authorize(bad);
    EXPECT_EQ(a.status, 400) << bad;
    for (const auto& [k, v] : a.headers) EXPECT_NE(k, "Location");
  }
  HttpAnswer client = idp_.Authorize(
      Req("GET", "/idp/authorize?response_type=code&client_id=other&redirect_uri=" + FormEscape(kRedirect)));
  EXPECT_EQ(client.status, 400);

  // Redirected with an error: no PKCE, a plain challenge, a denied sign-in.
  auto error_of = [](const HttpAnswer& a) {
    for (const auto& [k, v] : a.headers) {
      if (k == "Location") return Param(v, "error");
    }
    return std::string("<no redirect>");
  };
  HttpAnswer plain =
      idp_.Authorize(Req("GET",
                         "/idp/authorize?response_type=code&client_id=ambertide-agent&"
                         "redirect_uri=" +
                             FormEscape(kRedirect) + "&code_challenge=" + std::string(kVerifier) +
                             "&code_challenge_method=plain"));
  EXPECT_EQ(error_of(plain), "invalid_request");
  ASSERT_EQ(idp_.Control(Req("POST", "/control/identity", R"({"deny":"access_denied"})")).status, 200);
  EXPECT_EQ(error_of(Authorize()), "access_denied");
  ASSERT_EQ(idp_.Control(Req("POST", "/control/identity", R"({"deny":null})")).status, 200);
  EXPECT_EQ(Authorize().status, 302);
}

TEST_F(IdentityTest, DeviceUserRefusalsAsTheAgentReadsThem) {
  EXPECT_EQ(Json(PutUser("unknown"), "code"), "sign_in_rejected");
  EXPECT_EQ(PutUser("unknown").status, 401);
  EXPECT_EQ(Json(PutUser("unknown", "at_other"), "code"), "invalid_device_key");
  for (std::string code : {"org_forbidden", "device_limit_reached", "agent_client_required"}) {
    std::string body = R"({"user_refuse":{"status":403,"code":")" + code + R"(","title":"no"}})";
    ASSERT_EQ(idp_.Control(Req("POST", "/control/identity", body)).status, 200);
    HttpAnswer a = PutUser("anything");
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(Json(a, "code"), code);
  }
  EXPECT_EQ(idp_.Control(Req("POST", "/control/identity", R"({"user_refuse":{"status":200}})")).status, 400);
  EXPECT_EQ(idp_.Control(Req("POST", "/control/identity", R"({"unknown":1})")).status, 400);
}

}  // namespace
}  // namespace ambertide::devcloud
