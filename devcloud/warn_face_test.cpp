// Warnings and detection feedback as the agent's warn and feedback clients read them, and their control
// calls.
#include "devcloud/warn_face.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>

#include "base/json_read.h"
#include "devcloud/platform_api.h"
#include "devcloud/testing_call.h"
#include "events/poll_answer.h"
#include "feedback/feedback.h"
#include "net/http_client.h"
#include "warn/client.h"

namespace ambertide::devcloud {
namespace {

namespace bj = boost::json;

constexpr std::string_view kServer = "http://127.0.0.1:3133";
constexpr std::string_view kID = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The agent's HTTP client, answered by the router (every route here answers at once).
class RouterClient : public net::HttpClient {
 public:
  explicit RouterClient(const Router& r) : router_(r) {}
  Result<net::HttpAnswer> Do(const Ctx&, const net::HttpRequest& req) override {
    HttpRequest r;
    r.method = req.method;
    r.target = req.url.substr(kServer.size());
    size_t q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    for (const auto& h : req.headers) r.headers.emplace_back(h.name, h.value);
    r.body = req.body;
    std::optional<HttpAnswer> out;
    router_.Dispatch(r, [&](HttpAnswer a) { out = std::move(a); });
    if (!out) return Fail("no answer");
    if (out->body.size() > req.limit) out->body.resize(req.limit);
    return net::HttpAnswer{.status = out->status, .body = std::move(out->body)};
  }

 private:
  const Router& router_;
};

class WarnFaceTest : public ::testing::Test {
 protected:
  WarnFaceTest() {
    state_.With([](StateData& d) {
      ASSERT_TRUE(AddDevice(d, Device{.id = "dev-a", .key = "at_a"}));
      ASSERT_TRUE(AddDevice(d, Device{.id = "dev-b", .key = "at_b"}));
    });
    AddEventRoutes(api_, control_, hub_);
    AddWarnRoutes(api_, control_, warns_);
    AddFeedbackRoutes(api_, control_, feedback_);
  }

  bj::value Control(std::string path, std::string body = "") {
    std::string method = body.empty() ? "GET" : "POST";
    HttpAnswer a = CallRoute(control_, std::move(method), std::move(path), std::move(body));
    EXPECT_EQ(a.status, 200) << a.body;
    return json::Parse(a.body).value_or(bj::value());
  }

  void Create(std::string members) {
    Control("/control/warns", R"({"create":[{"warn_id":")" + std::string(kID) + R"(",)" + members + "}]}");
  }

  State state_;
  SystemTime now_ = *ParseRFC3339("2026-03-01T12:00:00Z");
  EventHub hub_{state_, EventHub::Options{.timer = false}};
  WarnDesk warns_{state_, hub_, [this] { return now_; }};
  FeedbackDesk feedback_{state_, hub_};
  Router api_;
  Router control_;
  RouterClient http_{api_};
};

TEST_F(WarnFaceTest, FetchAndAnswerAsTheAgentReadsThem) {
  Create(R"("app":"ChatGPT","categories":["email","phone"],"justification_required":true)");
  auto w = warn::Get(Ctx::Background(), http_, kServer, "at_a", kID);
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(w->app, "ChatGPT");
  EXPECT_EQ(w->categories, (std::vector<std::string>{"email", "phone"}));
  EXPECT_EQ(w->status, "pending");
  EXPECT_EQ(w->expires_at, now_ + std::chrono::minutes(10));
  EXPECT_TRUE(w->allow_mask);
  EXPECT_TRUE(w->justification_required);

  auto a = warn::Answer(Ctx::Background(), http_, kServer, "at_a", kID, "send", "the customer asked for it");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->status, "sent");
  EXPECT_EQ(a->warn_id, kID);

  bj::value v = Control("/control/warns");
  const bj::value& held = v.at("warnings").at(kID);
  EXPECT_EQ(held.at("status"), "sent");
  EXPECT_EQ(held.at("fetches"), 1);
  ASSERT_EQ(held.at("acks").as_array().size(), 1u);
  EXPECT_EQ(held.at("acks").at(0).at("body"), R"({"choice":"send","reason":"the customer asked for it"})");
  EXPECT_EQ(held.at("acks").at(0).at("status"), 200);
}

TEST_F(WarnFaceTest, EachRefusalCode) {
  struct Case {
    std::string members;  // of the created warning; empty: none created
    std::string choice;
    std::string reason;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"", "cancel", "", 404, "warn_not_found"},
      {R"("status":"sent")", "cancel", "", 409, "warn_not_pending"},
      {R"("expires_at":"2026-03-01T11:59:59Z")", "cancel", "", 409, "warn_not_pending"},
      {R"("allow_mask":false)", "mask", "", 422, "warn_acknowledge_invalid"},
      {R"("justification_required":true)", "send", "too short", 422, "warn_acknowledge_invalid"},
      {R"("justification_required":true)", "send", "long enough", 200, ""},
      {R"("allow_mask":true)", "mask", "", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members + " " + c.choice);
    Control("/control/warns", R"({"reset":true})");
    if (!c.members.empty()) Create(c.members);
    warn::Error refused;
    auto a = warn::Answer(Ctx::Background(), http_, kServer, "at_a", kID, c.choice, c.reason, &refused);
    EXPECT_EQ(a.has_value(), c.status == 200);
    if (c.status != 200) {
      EXPECT_EQ(refused.Status, c.status);
      EXPECT_EQ(refused.Code, c.code);
      EXPECT_TRUE(warn::IsWarnRefusal(refused.Code));
    }
  }
  // A second answer to an answered warning is not pending any more.
  warn::Error refused;
  EXPECT_FALSE(warn::Answer(Ctx::Background(), http_, kServer, "at_a", kID, "cancel", "", &refused));
  EXPECT_EQ(refused.Code, "warn_not_pending");
  // An expired warning is served as such.
  Control("/control/warns", R"({"reset":true})");
  Create(R"("expires_in_seconds":-1)");
  EXPECT_EQ(warn::Get(Ctx::Background(), http_, kServer, "at_a", kID)->status, "expired");
}

TEST_F(WarnFaceTest, ControlRefusalAndDevices) {
  Create(R"("app":"ChatGPT","device_id":"dev-b")");
  warn::Error refused;
  EXPECT_FALSE(warn::Get(Ctx::Background(), http_, kServer, "at_a", kID, &refused));
  EXPECT_EQ(refused.Code, "warn_not_found");  // held for another device
  EXPECT_TRUE(warn::Get(Ctx::Background(), http_, kServer, "at_b", kID));
  EXPECT_FALSE(warn::Get(Ctx::Background(), http_, kServer, "at_unknown", kID, &refused));
  EXPECT_EQ(refused.Status, 401);

  for (std::string_view code : warn::WarnRefusals) {
    Control("/control/warns", R"({"refuse":{"status":409,"code":")" + std::string(code) + R"("}})");
    EXPECT_FALSE(warn::Get(Ctx::Background(), http_, kServer, "at_b", kID, &refused));
    EXPECT_EQ(refused.Code, code);
    EXPECT_FALSE(warn::Answer(Ctx::Background(), http_, kServer, "at_b", kID, "cancel", "", &refused));
    EXPECT_EQ(refused.Code, code);
  }
  Control("/control/warns", R"({"refuse":null})");
  EXPECT_TRUE(warn::Get(Ctx::Background(), http_, kServer, "at_b", kID));

  for (std::string_view bad :
       {R"({"create":[{"app":1}]})", R"({"create":{}})", R"({"refuse":{"status":1}})", R"({"remove":"x"})",
        R"({"bogus":true})", R"({"create":[{"expires_at":"tomorrow"}]})"}) {
    EXPECT_EQ(CallRoute(control_, "POST", "/control/warns", std::string(bad)).status, 400) << bad;
  }
}

TEST_F(WarnFaceTest, CreatingWithAnEventPublishesAWarnEvent) {
  bj::value v =
      Control("/control/warns", R"({"create":[{"app":"Claude","categories":["credential"],"event":true}]})");
  ASSERT_EQ(v.at("created").as_array().size(), 1u);
  std::string id(v.at("created").at(0).as_string());
  EXPECT_TRUE(warn::ValidID(id));
  std::optional<HttpAnswer> got;
  HttpRequest req{.method = "GET",
                  .target = "/agent/v1/events",
                  .path = "/agent/v1/events",
                  .headers = {{"Authorization", "Bearer at_a"}}};
  api_.Dispatch(req, [&](HttpAnswer a) { got = std::move(a); });
  ASSERT_TRUE(got);
  auto answer = events::DecodePollAnswer(got->body);
  ASSERT_TRUE(answer) << got->body;
  ASSERT_EQ(answer->events.size(), 1u);
  EXPECT_EQ(answer->events[0].kind, "warn");
  EXPECT_EQ(answer->events[0].warn_id, id);
  EXPECT_EQ(answer->events[0].categories, (std::vector<std::string>{"credential"}));
}

TEST_F(WarnFaceTest, FeedbackOnAPublishedEvent) {
  bj::value v = Control("/control/events", R"({"publish":[{"kind":"masked","app":"ChatGPT"}]})");
  std::string event_id(v.at("published").at(0).as_string());
  ASSERT_TRUE(feedback::Send(Ctx::Background(), http_, kServer, "at_a", event_id, "email.v1", "ChatGPT",
                             "it was a sample"));
  feedback::Error refused;
  EXPECT_FALSE(
      feedback::Send(Ctx::Background(), http_, kServer, "at_a", kID, "email.v1", "ChatGPT", "", &refused));
  EXPECT_EQ(refused.Status, 404);
  EXPECT_EQ(refused.Code, "detection_not_found");

  // Declared known through the control call; a set refusal replaces the answer.
  Control("/control/feedback", R"({"known":[")" + std::string(kID) + R"("]})");
  EXPECT_TRUE(feedback::Send(Ctx::Background(), http_, kServer, "at_a", kID, "email.v1", "ChatGPT", ""));
  Control("/control/feedback", R"({"refuse":{"status":503,"code":"unavailable"}})");
  EXPECT_FALSE(
      feedback::Send(Ctx::Background(), http_, kServer, "at_a", kID, "email.v1", "ChatGPT", "", &refused));
  EXPECT_EQ(refused.Status, 503);

  bj::value got = Control("/control/feedback");
  ASSERT_EQ(got.at("received").as_array().size(), 4u);
  EXPECT_EQ(got.at("received").at(0).at("body").as_string(),
            R"({"app":"ChatGPT","comment":"it was a sample","event_id":")" + event_id +
                R"(","rule_key":"email.v1"})");
  EXPECT_EQ(got.at("received").at(0).at("status"), 201);
  EXPECT_EQ(got.at("received").at(0).at("device_id"), "dev-a");
  EXPECT_EQ(got.at("received").at(1).at("status"), 404);

  HttpRequest bad{.method = "POST",
                  .target = std::string(kFeedbackPath),
                  .path = std::string(kFeedbackPath),
                  .headers = {{"Authorization", "Bearer at_a"}},
                  .body = R"({"app":"x"})"};
  Control("/control/feedback", R"({"refuse":null})");
  std::optional<HttpAnswer> answer;
  api_.Dispatch(bad, [&](HttpAnswer a) { answer = std::move(a); });
  EXPECT_EQ(answer->status, 400);
  bad.headers = {{"Authorization", "Bearer at_nobody"}};
  api_.Dispatch(bad, [&](HttpAnswer a) { answer = std::move(a); });
  EXPECT_EQ(answer->status, 401);
}

}  // namespace
}  // namespace ambertide::devcloud
