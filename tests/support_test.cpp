// Support reports, diagnostics requests and pauses between the agent's own packages (report outbox,
// diagnostics bundle and uploader, heartbeat client, pause state and pause-code check, enrollment) and
// ambertide-devcloud as a process, over the agent's HTTP client: a report written while the platform is
// down reaches it after it comes back, across a new outbox; bundles unzip to their three entries with no
// planted secret left; a pause code issued by the platform pauses protection, and an administrator's pause
// rides the heartbeat answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/json_read.h"
#include "diag/bundle.h"
#include "diag/zip.h"
#include "enroll/enroll.h"
#include "harness/devcloud.h"
#include "harness/files.h"
#include "heartbeat/client.h"
#include "net/io.h"
#include "net/pool_http_client.h"
#include "pause/code_check.h"
#include "pause/state.h"
#include "pause/user.h"
#include "remotediag/uploader.h"
#include "report/outbox.h"

namespace ambertide::harness {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kPauseSecret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";

// What a log may hold that must never leave the device.
const std::vector<std::string> kPlanted = {
    std::string(kTestKey),     "another_device_key_material", "/agent/v1/policy", "device=abc",
    "opaque-bearer-value",     "opaque-refresh-value",        "p4ssw0rd",         "/tenant/path",
    std::string(kPauseSecret),
};

std::string LogLine(std::string_view msg, std::string_view attrs) {
  return R"({"time":")" + FormatRFC3339Nano(std::chrono::system_clock::now()) +
         R"(","level":"INFO","msg":")" + std::string(msg) + "\"," + std::string(attrs) + "}\n";
}

std::string SlurpFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SupportTest : public DevCloudTest {
 protected:
  void SetUp() override {
    DevCloudTest::SetUp();
    agent_dir_ = dir_.path() / "agent";
    fs::create_directories(agent_dir_);
    std::ofstream(agent_dir_ / "agent.log")
        << LogLine("enrolled", R"("key":")" + std::string(kTestKey) + "\"")
        << LogLine("policy_sync",
                   R"("error":"get \"https://platform.example/agent/v1/policy?device=abc\": EOF")")
        << LogLine("rotated", R"("note":"at_another_device_key_material")")
        << LogLine("call",
                   R"("auth":"Bearer opaque-bearer-value-123","refresh_token":"opaque-refresh-value")")
        << LogLine("upstream", R"("proxy":"http://user:p4ssw0rd@corp-proxy:3128/")")
        << LogLine("secret", R"("text":"pause secret )" + std::string(kPauseSecret) + "\"");
  }

  diag::BundleInput Bundle() {
    return diag::BundleInput{
        .status_json = R"({"version":"1.0.0","server":")" + cloud_->api_url() + R"(/tenant/path?x=1"})",
        .steered_hosts = {"api.openai.com"},
        .listen = "127.0.0.1:3129",
        .log_file = agent_dir_ / "agent.log",
        .scrubber = diag::Scrubber({std::string(kTestKey), std::string(kPauseSecret)}),
    };
  }

  report::Outbox Outbox() {
    return report::Outbox({.Dir = agent_dir_,
                           .Server = cloud_->api_url(),
                           .Key = std::string(kTestKey),
                           .Http = http_,
                           .Log = Logger([this](std::string_view l) { log_ += l; })});
  }

  heartbeat::Ack Heartbeat(std::string key = std::string(kTestKey)) {
    heartbeat::Client c{.Server = cloud_->api_url(), .Key = std::move(key), .Http = http_};
    auto ack = c.Send(Ctx::Background(), heartbeat::Report{.agent_version = "1.0.0", .system_proxy = "off"});
    EXPECT_TRUE(ack) << ack.error().text();
    return ack.value_or(heartbeat::Ack{});
  }

  // Unzips an uploaded bundle and checks its form and that nothing planted survived.
  void ExpectScrubbedBundle(const fs::path& file) {
    ASSERT_TRUE(fs::exists(file)) << file;
    auto entries = diag::ReadZip(SlurpFile(file));
    ASSERT_TRUE(entries) << entries.error().text();
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_EQ((*entries)[0].name, "README.txt");
    EXPECT_EQ((*entries)[1].name, "diagnostics.json");
    EXPECT_EQ((*entries)[2].name, "logs/agent.log");
    EXPECT_EQ((*entries)[0].data, diag::kReadme);
    EXPECT_TRUE(json::Parse((*entries)[1].data)) << (*entries)[1].data;
    EXPECT_THAT((*entries)[2].data, HasSubstr(R"("msg":"policy_sync")"));
    EXPECT_THAT((*entries)[2].data, HasSubstr("https://platform.example"));
    for (const auto& e : *entries) {
      EXPECT_TRUE(e.deflated) << e.name;
      for (const auto& planted : kPlanted) EXPECT_THAT(e.data, Not(HasSubstr(planted))) << e.name;
    }
  }

  net::IoPool pool_{1};
  std::shared_ptr<net::HttpClient> http_ = std::make_shared<net::PoolHttpClient>(pool_.executor());
  fs::path agent_dir_;
  std::string log_;
};

TEST_F(SupportTest, AReportWrittenWhileThePlatformIsDownArrivesAfterItComesBack) {
  auto bundle = diag::Build(Bundle());
  ASSERT_TRUE(bundle) << bundle.error().text();
  ASSERT_TRUE(cloud_->Fault(R"({"face":"api","down":true})"));
  std::string client_id;
  {
    report::Outbox out = Outbox();
    auto r =
        out.Submit(Ctx::Background(), *bundle,
                   report::Report{.category = "site_broken", .app = "ChatGPT", .description = "it hangs"});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(r->sent) << "queued, not lost";
    client_id = r->client_id;
    EXPECT_THAT(log_, HasSubstr(R"("msg":"report_queued")"));
  }
  ASSERT_TRUE(cloud_->Fault(R"({"face":"api","reset":true})"));

  // The agent started again: a new outbox over the same folder.
  report::Outbox out = Outbox();
  ASSERT_TRUE(out.Flush(Ctx::Background()));
  auto all = out.List();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].client_id, client_id);
  EXPECT_TRUE(all[0].sent);
  EXPECT_EQ(all[0].reference, "AT-1001");
  EXPECT_EQ(all[0].support_contact, "it-support@devcloud.example");
  EXPECT_FALSE(fs::exists(agent_dir_ / "reports" / (client_id + ".zip"))) << "the bundle's space is freed";

  auto seen = cloud_->Control("GET", "/control/support-reports");
  ASSERT_TRUE(seen) << seen.error().text();
  const auto& reports = seen->at("reports").as_array();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].at("client_id").as_string(), client_id);
  EXPECT_EQ(reports[0].at("description").as_string(), "it hangs");
  EXPECT_EQ(reports[0].at("bundle_bytes").as_int64(), static_cast<int64_t>(bundle->size()));
  ExpectScrubbedBundle(cloud_->state_dir() / "uploads" / "support-rep-1.zip");
}

TEST_F(SupportTest, ADiagnosticsRequestInTheHeartbeatIsAnsweredOnceWithAScrubbedBundle) {
  auto requested = cloud_->Control("POST", "/control/diagnostics", R"({"request":true})");
  ASSERT_TRUE(requested) << requested.error().text();
  std::string id(requested->at("requested").as_string());

  int builds = 0;
  remotediag::Uploader up({.Server = cloud_->api_url(),
                           .Key = std::string(kTestKey),
                           .Http = http_,
                           .Build =
                               [&](const Ctx&) {
                                 ++builds;
                                 return diag::Build(Bundle());
                               },
                           .Log = Logger([this](std::string_view l) { log_ += l; })});
  heartbeat::Ack ack = Heartbeat();
  EXPECT_EQ(ack.diagnostics_request_id, id);
  up.Handle(Ctx::Background(), ack.diagnostics_request_id);
  up.Handle(Ctx::Background(), ack.diagnostics_request_id);
  EXPECT_TRUE(up.Done(id));
  EXPECT_EQ(builds, 1);
  EXPECT_THAT(log_, HasSubstr(R"("msg":"diagnostics_request_answered")"));
  EXPECT_TRUE(Heartbeat().diagnostics_request_id.empty()) << "answered requests leave the heartbeat";
  ExpectScrubbedBundle(cloud_->state_dir() / "uploads" / ("diagnostics-" + id + ".zip"));
}

TEST_F(SupportTest, APauseCodeFromThePlatformPausesAndAnAdministratorPauseRidesTheHeartbeat) {
  auto enrolled = enroll::Enroll(Ctx::Background(), *http_, cloud_->api_url(), kTestEnrollToken, "host-1",
                                 "windows", "1.0.0");
  ASSERT_TRUE(enrolled) << enrolled.error().text();
  ASSERT_FALSE(enrolled->PauseSecret.empty());
  ASSERT_TRUE(enroll::Write(agent_dir_, *enrolled, cloud_->api_url(), "", "closed", false));
  EXPECT_EQ(static_cast<unsigned>(fs::status(agent_dir_ / "pause-secret").permissions()) & 0777u, 0600u);

  Logger log([this](std::string_view l) { log_ += l; });
  auto state = pause::openPause(agent_dir_, log);
  pause::CodeCheck check(agent_dir_);
  pause::PausePolicy policy{.allow = true, .minutes = 15};

  auto wrong = pause::UserPause(state.get(), &policy, &check, "000000x", "demo",
                                std::chrono::system_clock::now(), log);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(pause::RefusalCode(wrong.error()), "invalid_code");

  auto issued =
      cloud_->Control("POST", "/control/pause-code", R"({"device":")" + enrolled->DeviceID + R"("})");
  ASSERT_TRUE(issued) << issued.error().text();
  std::string code(issued->at("code").as_string());
  auto until = pause::UserPause(state.get(), &policy, &check, code, "board demo",
                                std::chrono::system_clock::now(), log);
  ASSERT_TRUE(until) << until.error().text();
  EXPECT_TRUE(state->Paused());
  EXPECT_TRUE(pause::openPause(agent_dir_, log)->Paused()) << "kept across a restart";
  ASSERT_TRUE(pause::UserResume(state.get(), log));

  // An administrator pauses the device from the platform.
  ASSERT_TRUE(
      cloud_->Control("POST", "/control/remote-pause", R"({"minutes":30,"by":"Ann","reason":"upgrade"})"));
  int wakes = 0;
  auto apply = [&](const heartbeat::Ack& ack) {
    return pause::applyRemotePause(*state,
                                   pause::RemotePause{.until = ack.remote_pause_until,
                                                      .by = ack.remote_pause_by,
                                                      .reason = ack.remote_pause_reason,
                                                      .resumed = ack.remote_pause_resumed},
                                   log, [&] { ++wakes; });
  };
  EXPECT_EQ(apply(Heartbeat(enrolled->Key)), pause::Outcome::kPausedByAdmin);
  EXPECT_EQ(state->Active(std::chrono::system_clock::now()).reason, "Paused by IT (Ann): upgrade");
  EXPECT_EQ(apply(Heartbeat(enrolled->Key)), pause::Outcome::kNothing) << "applied once";
  ASSERT_TRUE(cloud_->Control("POST", "/control/remote-pause", R"({"clear":true})"));
  EXPECT_EQ(apply(Heartbeat(enrolled->Key)), pause::Outcome::kResumedByAdmin) << "withdrawn";
  EXPECT_FALSE(state->Paused());
  EXPECT_EQ(wakes, 2);
}

}  // namespace
}  // namespace ambertide::harness
