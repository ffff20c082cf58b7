// The support calls as the agent's own clients use them: the report outbox, the diagnostics uploader,
// the heartbeat client and the pause-code check run here against the router, through an HTTP client that
// hands each request to it.
#include "devcloud/support_face.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>

#include "base/json_read.h"
#include "devcloud/platform_api.h"
#include "diag/zip.h"
#include "enroll/enroll.h"
#include "heartbeat/client.h"
#include "net/http_client.h"
#include "pause/code_check.h"
#include "pause/totp.h"
#include "remotediag/uploader.h"
#include "report/outbox.h"
#include "securedir/test_dir.h"

namespace ambertide::devcloud {
namespace {

namespace bj = boost::json;
using ::testing::HasSubstr;

constexpr std::string_view kServer = "http://127.0.0.1:3133";
constexpr std::string_view kKey = "at_support_one";

HttpAnswer Dispatch(const Router& router, std::string method, std::string_view url,
                    std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "") {
  HttpRequest req;
  req.method = std::move(method);
  size_t scheme = url.find("://");
  size_t slash = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  req.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  req.headers = std::move(headers);
  req.body = std::move(body);
  std::optional<HttpAnswer> out;
  router.Dispatch(req, [&](HttpAnswer a) { out = std::move(a); });
  EXPECT_TRUE(out.has_value());
  return out.value_or(HttpAnswer{.status = 599});
}

class NetClient : public net::HttpClient {
 public:
  explicit NetClient(const Router& r) : router_(r) {}
  Result<net::HttpAnswer> Do(const Ctx&, const net::HttpRequest& req) override {
    if (down) return Fail("dial tcp 127.0.0.1:3133: connect: connection refused");
    std::vector<std::pair<std::string, std::string>> hs;
    for (const auto& h : req.headers) hs.emplace_back(h.name, h.value);
    HttpAnswer a = Dispatch(router_, req.method, req.url, hs, req.body);
    if (a.body.size() > req.limit) a.body.resize(req.limit);
    return net::HttpAnswer{.status = a.status, .body = std::move(a.body)};
  }
  bool down = false;

 private:
  const Router& router_;
};

class SupportFaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.With([](StateData& d) {
      InitPlatform(d, PlatformSetup{.forward_proxy = "http://127.0.0.1:3130", .hosts = {"api.openai.com"}});
      d.enroll.tokens.insert("tok-good");
      ASSERT_TRUE(AddDevice(d, Device{.id = "dev-1", .key = std::string(kKey), .via = "control"}));
    });
    AddPlatformRoutes(api_, state_, *signer_);
    AddSupportRoutes(api_, control_, state_, uploads_.path());
  }

  bj::value Control(std::string method, std::string path, std::string body = "", int want = 200) {
    HttpAnswer a = Dispatch(control_, std::move(method), path, {}, std::move(body));
    EXPECT_EQ(a.status, want) << path << ": " << a.body;
    auto v = json::Parse(a.body);
    return v ? *v : bj::value();
  }

  report::Outbox Outbox() {
    return report::Outbox({.Dir = agent_dir_.path(),
                           .Server = std::string(kServer),
                           .Key = std::string(kKey),
                           .Http = http_,
                           .Log = Logger([this](std::string_view l) { log_ += l; })});
  }

  remotediag::Uploader Uploader() {
    return remotediag::Uploader({.Server = std::string(kServer),
                                 .Key = std::string(kKey),
                                 .Http = http_,
                                 .Build = [](const Ctx&) -> Result<std::string> {
                                   return diag::WriteZip({{.name = "README.txt", .data = "hi"}},
                                                         std::chrono::system_clock::now());
                                 },
                                 .Log = Logger([this](std::string_view l) { log_ += l; })});
  }

  heartbeat::Ack Heartbeat() {
    heartbeat::Client c{.Server = std::string(kServer), .Key = std::string(kKey), .Http = http_};
    auto ack = c.Send(Ctx::Background(), heartbeat::Report{.agent_version = "1", .system_proxy = "off"});
    EXPECT_TRUE(ack) << ack.error().text();
    return ack.value_or(heartbeat::Ack{});
  }

  std::optional<PolicySigner> signer_ = *PolicySigner::Generate();
  State state_;
  Router api_;
  Router control_;
  TestDir uploads_;
  TestDir agent_dir_;
  std::shared_ptr<NetClient> http_ = std::make_shared<NetClient>(api_);
  std::string log_;
};

TEST_F(SupportFaceTest, AReportAndItsBundleArriveAndCanBeReadBack) {
  auto out = Outbox();
  std::string zip =
      *diag::WriteZip({{.name = "README.txt", .data = "bundle text"}}, std::chrono::system_clock::now());
  auto r = out.Submit(Ctx::Background(), zip,
                      report::Report{.category = "site_broken", .app = "ChatGPT", .description = "slow"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->sent);
  EXPECT_EQ(r->report_id, "rep-1");
  EXPECT_EQ(r->reference, "AT-1001");
  EXPECT_EQ(r->support_contact, "it-support@devcloud.example");

  bj::value v = Control("GET", "/control/support-reports");
  const bj::array& reports = v.at("reports").as_array();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].at("client_id").as_string(), r->client_id);
  EXPECT_EQ(reports[0].at("device_id").as_string(), "dev-1");
  EXPECT_EQ(reports[0].at("category").as_string(), "site_broken");
  EXPECT_EQ(reports[0].at("app").as_string(), "ChatGPT");
  EXPECT_EQ(reports[0].at("bundle_bytes").as_int64(), static_cast<int64_t>(zip.size()));

  HttpAnswer raw = Dispatch(control_, "GET", "/control/support-reports/bundle?id=rep-1");
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.content_type, "application/zip");
  EXPECT_EQ(raw.body, zip);
  EXPECT_EQ(ReadAll(uploads_.path() / "support-rep-1.zip"), zip);
  auto entries = diag::ReadZip(raw.body);
  ASSERT_TRUE(entries);
  EXPECT_EQ((*entries)[0].data, "bundle text");
  EXPECT_EQ(Dispatch(control_, "GET", "/control/support-reports/bundle?id=rep-9").status, 404);
}

TEST_F(SupportFaceTest, TheSameClientIdIsTheSameReport) {
  std::string body = R"({"app":null,"category":"c","client_id":"x1","description":"d","has_bundle":true})";
  std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + std::string(kKey)}};
  HttpAnswer a = Dispatch(api_, "POST", std::string(kServer) + "/agent/v1/support-reports", auth, body);
  HttpAnswer b = Dispatch(api_, "POST", std::string(kServer) + "/agent/v1/support-reports", auth, body);
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, b.body);
  EXPECT_EQ(a.body, R"({"id":"rep-1","reference":"AT-1001","upload_bundle":true,)"
                    R"("support_contact":"it-support@devcloud.example"})");
  EXPECT_EQ(Dispatch(api_, "POST", std::string(kServer) + "/agent/v1/support-reports", {}, body).status, 401);
  EXPECT_EQ(Dispatch(api_, "POST", std::string(kServer) + "/agent/v1/support-reports", auth,
                     R"({"category":"","client_id":"x","description":"d"})")
                .status,
            400);
  // A bundle whose digest differs, or for a report that does not exist.
  auto put = [&](std::string path, std::string digest) {
    auto hs = auth;
    hs.emplace_back("X-Ambertide-Bundle-SHA256", digest);
    return Dispatch(api_, "PUT", std::string(kServer) + path, hs, "zip").status;
  };
  EXPECT_EQ(put("/agent/v1/support-reports/rep-1/bundle", std::string(64, '0')), 422);
  EXPECT_EQ(put("/agent/v1/support-reports/rep-2/bundle", report::Sha256Hex("zip")), 404);
  EXPECT_EQ(put("/agent/v1/support-reports/rep-1/other", report::Sha256Hex("zip")), 404);
  EXPECT_EQ(put("/agent/v1/support-reports/rep-1/bundle", report::Sha256Hex("zip")), 204);
}

TEST_F(SupportFaceTest, RefusedReportsAndContactSettings) {
  Control("POST", "/control/support-reports",
          R"({"refuse":{"status":403,"code":"reports_disabled","title":"Off"},"support_contact":"help@x"})");
  auto out = Outbox();
  auto r = out.Submit(Ctx::Background(), "", report::Report{.category = "c", .description = "d"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "report: refused: reports_disabled");

  Control("POST", "/control/support-reports", R"({"refuse":{"status":503}})");
  r = out.Submit(Ctx::Background(), "", report::Report{.category = "c", .description = "d"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Pending());

  bj::value v = Control("POST", "/control/support-reports", R"({"refuse":null,"upload_bundle":false})");
  EXPECT_TRUE(v.at("refuse").is_null());
  ASSERT_TRUE(out.Flush(Ctx::Background()));
  auto all = out.List();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[1].sent);
  EXPECT_EQ(all[1].support_contact, "help@x");
  Control("POST", "/control/support-reports", R"({"refuse":{"status":99}})", 400);
  Control("POST", "/control/support-reports", R"({"unknown":1})", 400);
}

TEST_F(SupportFaceTest, DiagnosticsRequestRidesTheHeartbeatUntilItsBundleArrives) {
  EXPECT_TRUE(Heartbeat().diagnostics_request_id.empty());
  bj::value v = Control("POST", "/control/diagnostics", R"({"request":true})");
  std::string id(v.at("requested").as_string());
  ASSERT_TRUE(remotediag::ValidRequestId(id)) << id;
  EXPECT_EQ(Heartbeat().diagnostics_request_id, id);
  EXPECT_EQ(Heartbeat().diagnostics_request_id, id) << "every answer until answered";

  // The platform fails the first upload; the agent tries again with the next heartbeat.
  Control("POST", "/control/diagnostics", R"({"refuse":{"status":503}})");
  auto up = Uploader();
  up.Handle(Ctx::Background(), Heartbeat().diagnostics_request_id);
  EXPECT_FALSE(up.Done(id));
  Control("POST", "/control/diagnostics", R"({"refuse":null})");
  up.Handle(Ctx::Background(), Heartbeat().diagnostics_request_id);
  EXPECT_TRUE(up.Done(id));
  EXPECT_TRUE(Heartbeat().diagnostics_request_id.empty());

  v = Control("GET", "/control/diagnostics");
  const bj::object& req = v.at("requests").as_array()[0].as_object();
  EXPECT_TRUE(req.at("uploaded").as_bool());
  EXPECT_EQ(req.at("attempts").as_int64(), 2);
  EXPECT_EQ(req.at("device_id").as_string(), "dev-1");
  HttpAnswer zip = Dispatch(control_, "GET", "/control/diagnostics/bundle?id=" + id);
  ASSERT_EQ(zip.status, 200);
  auto entries = diag::ReadZip(zip.body);
  ASSERT_TRUE(entries);
  EXPECT_EQ((*entries)[0].data, "hi");
  EXPECT_EQ(ReadAll(uploads_.path() / ("diagnostics-" + id + ".zip")), zip.body);

  // Answered already: a second upload is refused as final.
  remotediag::Uploader fresh = Uploader();
  fresh.Handle(Ctx::Background(), id);
  EXPECT_TRUE(fresh.Done(id));
  EXPECT_THAT(log_, HasSubstr(R"("msg":"diagnostics_request_refused","status":409})"));
  // Unknown requests are refused too.
  std::string unknown = "00000000-0000-4000-8000-000000000000";
  fresh.Handle(Ctx::Background(), unknown);
  EXPECT_THAT(log_, HasSubstr(R"("msg":"diagnostics_request_refused","status":404})"));
}

TEST_F(SupportFaceTest, MalformedRequestIdsCanBePlanted) {
  bj::value v = Control("POST", "/control/diagnostics", R"({"id":"not-a-uuid"})");
  EXPECT_EQ(v.at("requested").as_string(), "not-a-uuid");
  EXPECT_EQ(Heartbeat().diagnostics_request_id, "not-a-uuid");
  auto up = Uploader();
  up.Handle(Ctx::Background(), "not-a-uuid");
  EXPECT_EQ(Control("GET", "/control/diagnostics").at("requests").as_array()[0].at("attempts").as_int64(), 0);
  Control("POST", "/control/diagnostics", R"({"reset":true})");
  EXPECT_TRUE(Heartbeat().diagnostics_request_id.empty());
}

TEST_F(SupportFaceTest, RemotePauseMembersInHeartbeatAnswers) {
  bj::value v = Control("POST", "/control/remote-pause",
                        R"({"until":"2030-01-02T03:04:05Z","by":"Ann","reason":"upgrade"})");
  EXPECT_EQ(v.at("remote_pause_until").as_string(), "2030-01-02T03:04:05Z");
  heartbeat::Ack ack = Heartbeat();
  ASSERT_TRUE(ack.remote_pause_until);
  EXPECT_EQ(FormatRFC3339(*ack.remote_pause_until), "2030-01-02T03:04:05Z");
  EXPECT_EQ(ack.remote_pause_by, "Ann");
  EXPECT_EQ(ack.remote_pause_reason, "upgrade");
  EXPECT_FALSE(ack.remote_pause_resumed);

  Control("POST", "/control/remote-pause", R"({"minutes":30})");
  ack = Heartbeat();
  ASSERT_TRUE(ack.remote_pause_until);
  EXPECT_NEAR(
      std::chrono::duration<double>(*ack.remote_pause_until - std::chrono::system_clock::now()).count(), 1800,
      5);

  Control("POST", "/control/remote-pause", R"({"clear":true,"resumed":true})");
  ack = Heartbeat();
  EXPECT_FALSE(ack.remote_pause_until);
  EXPECT_TRUE(ack.remote_pause_resumed);
  EXPECT_TRUE(ack.remote_pause_by.empty());
  Control("POST", "/control/remote-pause", R"({"until":"tomorrow"})", 400);
}

TEST_F(SupportFaceTest, PauseCodesForAnEnrolledDeviceAreAcceptedByItsCheck) {
  NetClient t(api_);
  auto enrolled = enroll::Enroll(Ctx::Background(), t, kServer, "tok-good", "h", "windows", "1");
  ASSERT_TRUE(enrolled) << enrolled.error().text();
  EXPECT_EQ(enrolled->PauseSecret.size(), 32u) << "20 bytes in base32";
  ASSERT_TRUE(enroll::Write(agent_dir_.path(), *enrolled, std::string(kServer), "", "closed", false));

  for (int digits : {6, 8}) {
    bj::value v =
        Control("POST", "/control/pause-code",
                R"({"device":")" + enrolled->DeviceID + R"(","digits":)" + std::to_string(digits) + "}");
    std::string code(v.at("code").as_string());
    EXPECT_EQ(code.size(), static_cast<size_t>(digits));
    EXPECT_EQ(v.at("device").as_string(), enrolled->DeviceID);
    pause::CodeCheck check(agent_dir_.path());  // a fresh check: a code is taken only once
    auto st = check.Verify(code, std::chrono::system_clock::now());
    EXPECT_TRUE(st) << st.error().text();
  }

  // By key too, and at a given time.
  bj::value v = Control("POST", "/control/pause-code",
                        R"({"device":")" + enrolled->Key + R"(","at":"2030-01-01T00:00:10Z"})");
  EXPECT_EQ(v.at("code").as_string(), pause::CodeAt(*pause::Base32Decode(enrolled->PauseSecret),
                                                    *ParseRFC3339("2030-01-01T00:00:10Z")));
  EXPECT_EQ(v.at("valid_until").as_string(), "2030-01-01T00:01:00Z");

  // A device registered without one has no codes until a secret is set.
  Control("POST", "/control/pause-code", R"({"device":"dev-1"})", 404);
  Control("POST", "/control/pause-code", R"({"device":"dev-1","secret":"short"})", 400);
  Control("POST", "/control/pause-code", R"({"device":"dev-1","secret":"JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"})");
  Control("POST", "/control/pause-code", R"({"device":"dev-nope"})", 404);

  // Enrollment without pause secrets.
  Control("POST", "/control/pause-code", R"({"enroll_secrets":false})");
  auto plain = enroll::Enroll(Ctx::Background(), t, kServer, "tok-good", "h", "windows", "1");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->PauseSecret.empty());
}

}  // namespace
}  // namespace ambertide::devcloud
