#include "devcloud/platform_control.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "devcloud/platform_api.h"
#include "devcloud/testing_call.h"

namespace ambertide::devcloud {
namespace {

namespace bj = boost::json;

class PlatformControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.With([](StateData& d) {
      InitPlatform(d, PlatformSetup{.forward_proxy = "http://127.0.0.1:3130",
                                    .ca_pem = "",
                                    .policy_public_key = "cHVi",
                                    .hosts = {"api.openai.com"}});
    });
    AddPlatformControlRoutes(router_, state_);
  }

  HttpAnswer Call(std::string method, std::string path, std::string body = "") {
    return CallRoute(router_, std::move(method), std::move(path), std::move(body));
  }

  // The answer's JSON when the call answered 200.
  bj::value Ok(std::string method, std::string path, std::string body = "") {
    HttpAnswer a = Call(method, path, body);
    EXPECT_EQ(a.status, 200) << method << " " << path << " " << body << ": " << a.body;
    auto v = json::Parse(a.body);
    EXPECT_TRUE(v) << a.body;
    return v ? *v : bj::value();
  }

  State state_;
  Router router_;
};

TEST_F(PlatformControlTest, EnrollSettings) {
  bj::value v = Ok("POST", "/control/enroll",
                   R"({"tokens":{"add":["t1","t2"]},"access_tokens":{"add":{"u1":"ann@example.com"}},)"
                   R"("hosts":null,"ca_certificate_pem":"PEM","policy_public_key":null,)"
                   R"("uninstall_secret":"s","fault":"oversized",)"
                   R"("refuse":{"status":403,"code":"org_forbidden","title":"No"}})");
  EXPECT_EQ(json::Write(v.at("tokens")), R"(["t1","t2"])");
  EXPECT_EQ(json::Write(v.at("access_tokens")), R"({"u1":"ann@example.com"})");
  EXPECT_TRUE(v.at("hosts").is_null());
  EXPECT_EQ(v.at("ca_certificate_pem"), "PEM");
  EXPECT_TRUE(v.at("policy_public_key").is_null());
  EXPECT_EQ(v.at("fault"), "oversized");
  EXPECT_EQ(json::Write(v.at("refuse")), R"({"code":"org_forbidden","status":403,"title":"No"})");

  v = Ok("POST", "/control/enroll",
         R"({"tokens":{"set":["t3"],"add":["t4"],"remove":["t4"]},"access_tokens":{"remove":["u1"]},)"
         R"("hosts":["a.example"],"fault":null,"refuse":null})");
  EXPECT_EQ(json::Write(v.at("tokens")), R"(["t3"])");
  EXPECT_EQ(json::Write(v.at("access_tokens")), "{}");
  EXPECT_EQ(json::Write(v.at("hosts")), R"(["a.example"])");
  EXPECT_EQ(v.at("fault"), "");
  EXPECT_TRUE(v.at("refuse").is_null());
  EXPECT_EQ(json::Write(Ok("GET", "/control/enroll")), json::Write(v));
}

TEST_F(PlatformControlTest, AWrongMemberChangesNothing) {
  struct Case {
    std::string path;
    std::string body;
  };
  std::string before_enroll = json::Write(Ok("GET", "/control/enroll"));
  std::string before_policy = json::Write(Ok("GET", "/control/policy"));
  std::string before_heartbeat = json::Write(Ok("GET", "/control/heartbeat"));
  std::string before_devices = json::Write(Ok("GET", "/control/devices"));
  for (const auto& c : std::vector<Case>{
           {"/control/enroll", R"({"tokens":{"add":["t9"]},"fault":"no_such_fault"})"},
           {"/control/enroll", R"({"tokens":{"add":[""]}})"},
           {"/control/enroll", R"({"tokens":{"add":["t9"]},"refuse":{"status":42}})"},
           {"/control/enroll", R"({"hosts":"a.example"})"},
           {"/control/enroll", R"({"bogus":1})"},
           {"/control/enroll", "not json"},
           {"/control/policy", R"({"document":{"schema":2},"fault":"nope"})"},
           {"/control/policy", R"({"document":[1]})"},
           {"/control/policy", R"({"revision":-1})"},
           {"/control/policy", R"({"version":""})"},
           {"/control/heartbeat", R"({"answer":{"state":"x"},"refuse":{"status":"401"}})"},
           {"/control/heartbeat", R"({"once":[]})"},
           {"/control/devices", R"({"add":{"dev-a":"at_a"},"revoke":["dev-missing"]})"},
           {"/control/devices", R"({"add":{"dev-b":"no_prefix"}})"},
           {"/control/devices", R"({"add":{"":"at_x"}})"},
           {"/control/devices", R"({"add":{"dev-c":"at_has space"}})"},
       }) {
    EXPECT_EQ(Call("POST", c.path, c.body).status, 400) << c.path << " " << c.body;
  }
  EXPECT_EQ(json::Write(Ok("GET", "/control/enroll")), before_enroll);
  EXPECT_EQ(json::Write(Ok("GET", "/control/policy")), before_policy);
  EXPECT_EQ(json::Write(Ok("GET", "/control/heartbeat")), before_heartbeat);
  EXPECT_EQ(json::Write(Ok("GET", "/control/devices")), before_devices);
}

TEST_F(PlatformControlTest, DevicesAddRevokeRestoreRemove) {
  bj::value v = Ok("POST", "/control/devices", R"({"add":{"dev-a":"at_a","dev-b":"at_b"}})");
  EXPECT_EQ(v.at("devices").at("dev-a").at("key"), "at_a");
  EXPECT_EQ(v.at("devices").at("dev-a").at("via"), "control");
  EXPECT_EQ(Call("POST", "/control/devices", R"({"add":{"dev-c":"at_a"}})").status, 400);  // key taken
  EXPECT_EQ(Call("POST", "/control/devices", R"({"add":{"dev-a":"at_z"}})").status, 400);  // id taken

  v = Ok("POST", "/control/devices", R"({"revoke":["dev-a","at_b"]})");
  EXPECT_EQ(v.at("devices").at("dev-a").at("revoked"), true);
  EXPECT_EQ(v.at("devices").at("dev-b").at("revoked"), true);
  state_.With([](const StateData& d) { EXPECT_TRUE(d.keys.empty()); });

  v = Ok("POST", "/control/devices", R"({"restore":["at_a"],"remove":["dev-b"]})");
  EXPECT_EQ(v.at("devices").at("dev-a").at("revoked"), false);
  EXPECT_FALSE(v.at("devices").as_object().contains("dev-b"));
  state_.With([](const StateData& d) { EXPECT_EQ(d.keys, (std::set<std::string, std::less<>>{"at_a"})); });
}

TEST_F(PlatformControlTest, PolicyRevisions) {
  bj::value v = Ok("GET", "/control/policy");
  EXPECT_EQ(v.at("revision"), 1);
  EXPECT_EQ(v.at("version"), "v1");
  EXPECT_EQ(v.at("public_key"), "cHVi");
  EXPECT_EQ(v.at("document").at("hosts").at(0), "api.openai.com");
  EXPECT_FALSE(v.at("document").as_object().contains("proxy_ca"));  // no CA given

  // Merged: a null member removes, others are set; the revision and version move on.
  v = Ok("POST", "/control/policy", R"({"document":{"allow_pause":null,"require_sign_in":true}})");
  EXPECT_EQ(v.at("revision"), 2);
  EXPECT_EQ(v.at("version"), "v2");
  EXPECT_FALSE(v.at("document").as_object().contains("allow_pause"));
  EXPECT_EQ(v.at("document").at("require_sign_in"), true);
  EXPECT_EQ(v.at("document").at("schema"), 1);
  EXPECT_EQ(json::Write(v.at("history")), R"([{"revision":1,"version":"v1"}])");

  v = Ok("POST", "/control/policy",
         R"({"document":{"schema":3},"replace":true,"revision":10,"version":"x"})");
  EXPECT_EQ(json::Write(v.at("document")), R"({"schema":3})");
  EXPECT_EQ(v.at("revision"), 10);
  EXPECT_EQ(v.at("version"), "x");

  v = Ok("POST", "/control/policy", R"({"bump":true})");
  EXPECT_EQ(v.at("revision"), 11);
  EXPECT_EQ(v.at("version"), "v4");
  EXPECT_EQ(json::Write(v.at("document")), R"({"schema":3})");

  // A fault alone is no new revision; the served version tells the agent something changed.
  v = Ok("POST", "/control/policy", R"({"fault":"bad_signature"})");
  EXPECT_EQ(v.at("revision"), 11);
  EXPECT_EQ(v.at("served_version"), "v4+bad_signature");
  v = Ok("POST", "/control/policy", R"({"fault":"replay"})");
  EXPECT_EQ(v.at("served_version"), "x");
  v = Ok("POST", "/control/policy", R"({"fault":null})");
  EXPECT_EQ(v.at("served_version"), "v4");

  for (int i = 0; i < 20; ++i) Ok("POST", "/control/policy", R"({"bump":true})");
  v = Ok("GET", "/control/policy");
  EXPECT_EQ(v.at("history").as_array().size(), kPolicyHistory);
  EXPECT_EQ(v.at("history").at(kPolicyHistory - 1).at("revision"), 30);
}

TEST_F(PlatformControlTest, HeartbeatAnswerMembers) {
  bj::value v =
      Ok("POST", "/control/heartbeat",
         R"({"answer":{"next_heartbeat_seconds":120,"user_email":null,"state":"paused"},)"
         R"("once":{"diagnostics_request_id":"d1"},"refuse":{"status":401,"code":"invalid_device_key"}})");
  EXPECT_EQ(json::Write(v.at("answer")),
            R"({"next_heartbeat_seconds":120,"user_email":null,"state":"paused"})");
  EXPECT_EQ(json::Write(v.at("once")), R"({"diagnostics_request_id":"d1"})");
  EXPECT_EQ(v.at("refuse").at("status"), 401);
  EXPECT_TRUE(v.at("last").is_null());
  EXPECT_EQ(v.at("received"), 0);

  v = Ok("POST", "/control/heartbeat", R"({"remove":["state"],"answer":{"user_email":"bob@example.com"}})");
  EXPECT_EQ(json::Write(v.at("answer")), R"({"next_heartbeat_seconds":120,"user_email":"bob@example.com"})");
  v = Ok("POST", "/control/heartbeat", R"({"answer":{"state":"x"},"replace":true})");
  EXPECT_EQ(json::Write(v.at("answer")), R"({"state":"x"})");
  v = Ok("POST", "/control/heartbeat", R"({"reset":true})");
  EXPECT_EQ(json::Write(v.at("answer")), "{}");
  EXPECT_EQ(json::Write(v.at("once")), "{}");
  EXPECT_TRUE(v.at("refuse").is_null());
}

TEST_F(PlatformControlTest, LastHeartbeatShowsTheReport) {
  state_.With([](StateData& d) {
    ASSERT_TRUE(AddDevice(d, Device{.id = "dev-a", .key = "at_a"}));
    d.devices.at("dev-a").last_report = R"({"agent_version":"1.0"})";
    d.devices.at("dev-a").last_heartbeat_at = "2025-01-01T00:00:00Z";
    d.heartbeat.last_device_id = "dev-a";
  });
  bj::value v = Ok("GET", "/control/heartbeat");
  EXPECT_EQ(json::Write(v.at("last")),
            R"({"at":"2025-01-01T00:00:00Z","device_id":"dev-a","report":{"agent_version":"1.0"}})");
  EXPECT_EQ(json::Write(Ok("GET", "/control/devices").at("devices").at("dev-a").at("last_report")),
            R"({"agent_version":"1.0"})");
}

}  // namespace
}  // namespace ambertide::devcloud
