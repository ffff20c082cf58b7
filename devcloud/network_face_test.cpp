// The device's network face as the agent's captive-portal detector reads it, and its control call.
#include "devcloud/network_face.h"

#include <gtest/gtest.h>

#include "devcloud/testing_call.h"
#include "netdetect/captive.h"

namespace ambertide::devcloud {
namespace {

constexpr std::string_view kProbe = "http://127.0.0.1:3134/hotspot-detect.html";

class NetworkFaceTest : public ::testing::Test {
 protected:
  void SetUp() override { AddNetworkRoutes(network_, control_, desk_); }

  HttpAnswer Detect() {
    HttpRequest req{.method = "GET", .target = "/hotspot-detect.html", .path = "/hotspot-detect.html"};
    req.headers.emplace_back("Host", "127.0.0.1:3134");
    std::optional<HttpAnswer> out;
    network_.Dispatch(req, [&](HttpAnswer a) { out = std::move(a); });
    return out.value_or(HttpAnswer{});
  }
  // What the agent's detector concludes from the answer.
  std::optional<std::string> Portal() {
    HttpAnswer a = Detect();
    netdetect::ProbeAnswer pa{.status = a.status, .body = a.body};
    for (const auto& [k, v] : a.headers) {
      if (k == "Location") pa.location = v;
    }
    return netdetect::PortalOf(kProbe, netdetect::kCaptiveExpect, pa);
  }

  NetworkDesk desk_;
  Router network_;
  Router control_;
};

TEST_F(NetworkFaceTest, TheDetectionPageFollowsTheCaptiveSetting) {
  EXPECT_EQ(Portal(), std::nullopt);
  ASSERT_EQ(CallRoute(control_, "POST", "/control/network", R"({"captive":"redirect"})").status, 200);
  EXPECT_EQ(Portal(), "http://127.0.0.1:3134/portal/login");
  ASSERT_EQ(CallRoute(control_, "POST", "/control/network", R"({"captive":"page"})").status, 200);
  EXPECT_EQ(Portal(), std::string(kProbe));
  HttpAnswer st = CallRoute(control_, "GET", "/control/network");
  EXPECT_EQ(
      st.body,
      R"({"captive":"page","detect_requests":3,"inspect":"org","last_server_name":"","tls_handshakes":0,"tls_requests":0})");
}

TEST_F(NetworkFaceTest, InspectSwitchesTheCertificateAndBadBodiesAreRefused) {
  EXPECT_FALSE(desk_.Foreign());
  ASSERT_EQ(CallRoute(control_, "POST", "/control/network", R"({"inspect":"foreign"})").status, 200);
  EXPECT_TRUE(desk_.Foreign());
  EXPECT_EQ(CallRoute(control_, "POST", "/control/network", R"({"inspect":"nobody"})").status, 400);
  EXPECT_EQ(CallRoute(control_, "POST", "/control/network", R"({"captive":"maybe"})").status, 400);
  EXPECT_EQ(CallRoute(control_, "POST", "/control/network", R"({"other":1})").status, 400);
  EXPECT_TRUE(desk_.Foreign());
}

TEST_F(NetworkFaceTest, TlsRequestsAreAnsweredAsTheInspectedOrigin) {
  HttpRequest req{.method = "GET", .target = "/v1/models", .path = "/v1/models", .server_name = "localhost"};
  req.headers.emplace_back("Host", "localhost");
  std::optional<HttpAnswer> out;
  network_.Dispatch(req, [&](HttpAnswer a) { out = std::move(a); });
  ASSERT_TRUE(out);
  EXPECT_EQ(out->body, "orgnet localhost GET /v1/models\n");
  desk_.Hello("localhost");
  EXPECT_NE(CallRoute(control_, "GET", "/control/network")
                .body.find(R"("last_server_name":"localhost","tls_handshakes":1,"tls_requests":1)"),
            std::string::npos);
}

}  // namespace
}  // namespace ambertide::devcloud
