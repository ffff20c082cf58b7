#include "devcloud/control_api.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/json_read.h"
#include "devcloud/testing_call.h"

namespace ambertide::devcloud {
namespace {

class FakeFaces : public FaceControl {
 public:
  bool HasFace(std::string_view face) const override { return face == "proxy" || face == "origin"; }
  void SetListening(std::string_view face, bool listening, std::function<void(Status)> done) override {
    calls.push_back(std::string(face) + (listening ? " up" : " down"));
    if (fail_listen) return done(Fail("address in use"));
    done(Ok());
  }
  void DropConnections(std::string_view face) override { calls.push_back(std::string(face) + " drop"); }

  std::vector<std::string> calls;
  bool fail_listen = false;
};

class ControlApiTest : public ::testing::Test {
 protected:
  void SetUp() override { AddControlRoutes(router_, state_, faces_); }

  HttpAnswer Call(std::string method, std::string path, std::string body = "") {
    return CallRoute(router_, std::move(method), std::move(path), std::move(body));
  }

  State state_;
  FakeFaces faces_;
  Router router_;
};

TEST_F(ControlApiTest, KeysSetAddRemove) {
  EXPECT_EQ(Call("POST", "/control/keys", R"({"add":["at_a","at_b"]})").body, R"({"keys":["at_a","at_b"]})");
  EXPECT_EQ(Call("POST", "/control/keys", R"({"set":["at_c"],"add":["at_d"],"remove":["at_d"]})").body,
            R"({"keys":["at_c"]})");
  HttpAnswer bad = Call("POST", "/control/keys", R"({"add":"at_x"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Call("POST", "/control/keys", R"({"add":[""]})").status, 400);
  EXPECT_EQ(Call("POST", "/control/keys", "not json").status, 400);
  state_.With([](const StateData& d) { EXPECT_EQ(d.keys, (std::set<std::string, std::less<>>{"at_c"})); });
}

TEST_F(ControlApiTest, AppsAndHostsAreKeyedByNormalizedNames) {
  HttpAnswer a = Call("POST", "/control/apps",
                      R"({"add":{"Chat.Example.":{"app":"Chat","app_key":"chat","alternative":"Other"}}})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"apps":{"chat.example":{"alternative":"Other","app":"Chat","app_key":"chat"}}})");
  EXPECT_EQ(Call("POST", "/control/apps", R"({"remove":["CHAT.example"]})").body, R"({"apps":{}})");
  EXPECT_EQ(Call("POST", "/control/apps", R"({"add":{"x.example":{"app":1}}})").status, 400);

  HttpAnswer h = Call("POST", "/control/hosts", R"({"add":{"API.OpenAI.com:443":"127.0.0.1:9"}})");
  EXPECT_EQ(h.body, R"({"hosts":{"api.openai.com:443":"127.0.0.1:9"}})");
  // A failed edit changes nothing.
  EXPECT_EQ(Call("POST", "/control/hosts", R"({"set":{},"add":{"a.example":""}})").status, 400);
  state_.With([](const StateData& d) { EXPECT_EQ(d.routes.size(), 1u); });
}

TEST_F(ControlApiTest, FaultDownAndUpReachTheListener) {
  HttpAnswer a = Call("POST", "/control/fault", R"({"down":true,"slow_ms":30})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(faces_.calls, (std::vector<std::string>{"proxy down"}));
  EXPECT_TRUE(state_.FaultOf("proxy").down);
  EXPECT_EQ(state_.FaultOf("proxy").slow_ms, 30);

  // Setting the same value again does not touch the listener.
  Call("POST", "/control/fault", R"({"down":true})");
  EXPECT_EQ(faces_.calls.size(), 1u);

  a = Call("POST", "/control/fault", R"({"reset":true,"drop":true})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(faces_.calls, (std::vector<std::string>{"proxy down", "proxy drop", "proxy up"}));
  EXPECT_EQ(state_.FaultOf("proxy").slow_ms, 0);
}

TEST_F(ControlApiTest, FaultErrors) {
  EXPECT_EQ(Call("POST", "/control/fault", R"({"face":"control","down":true})").status, 404);
  EXPECT_EQ(Call("POST", "/control/fault", R"({"slow_ms":-1})").status, 400);
  EXPECT_EQ(Call("POST", "/control/fault", R"({"sloww_ms":1})").status, 400);
  EXPECT_EQ(Call("POST", "/control/fault", R"({"refuse":{"status":42}})").status, 400);

  faces_.fail_listen = true;
  HttpAnswer a = Call("POST", "/control/fault", R"({"face":"origin","down":true})");
  EXPECT_EQ(a.status, 500);
  EXPECT_FALSE(state_.FaultOf("origin").down);  // the state follows the listener
}

TEST_F(ControlApiTest, RefuseCanBeSetAndCleared) {
  Call("POST", "/control/fault", R"({"refuse":{"status":503,"retry_after":"5","body":"{}"}})");
  auto r = state_.FaultOf("proxy").refuse;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->retry_after, "5");
  EXPECT_EQ(r->content_type, "application/json");
  Call("POST", "/control/fault", R"({"refuse":null})");
  EXPECT_FALSE(state_.FaultOf("proxy").refuse);
}

TEST_F(ControlApiTest, StatsAndReset) {
  state_.With([](StateData& d) {
    d.proxy.connects = 3;
    d.proxy.tunnels_active = 1;
    d.proxy.last_user_agent = "ua";
  });
  auto stats = json::Parse(Call("GET", "/control/stats").body);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->at("proxy").at("connects"), 3);
  EXPECT_EQ(stats->at("proxy").at("last_user_agent"), "ua");
  stats = json::Parse(Call("POST", "/control/stats/reset").body);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->at("proxy").at("connects"), 0);
  EXPECT_EQ(stats->at("proxy").at("tunnels_active"), 1);  // still open
}

TEST_F(ControlApiTest, UnknownRoutesAndMethods) {
  EXPECT_EQ(Call("GET", "/control/nope").status, 404);
  HttpAnswer a = Call("GET", "/control/keys");
  EXPECT_EQ(a.status, 405);
  ASSERT_EQ(a.headers.size(), 1u);
  EXPECT_EQ(a.headers[0].second, "POST");
}

}  // namespace
}  // namespace ambertide::devcloud
