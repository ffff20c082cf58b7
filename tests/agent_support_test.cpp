// The real agent against devcloud for what users and administrators do besides steering: the local API's
// pause, resume, report and bundle operations; a user pause with a code from the platform and an
// administrator pause from the heartbeat, both letting steered hosts through directly until they end and
// both surviving a restart; a report written while the platform is down, delivered after it is back with a
// restart in between; a diagnostics request answered with a scrubbed bundle read from agent.log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/base64.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/time.h"
#include "diag/bundle.h"
#include "diag/zip.h"
#include "harness/agent.h"
#include "harness/echo_server.h"
#include "harness/files.h"
#include "localapi/client.h"

namespace ambertide::harness {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kPauseSecret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
// The local API lets one pause request through every two seconds.
constexpr auto kPauseWindow = 2100ms;

std::string Str(const boost::json::value* v) {
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "<not a string>";
}

// The code of a refused local API call; "ok" when it succeeded.
std::string CodeOf(const Status& st) { return st ? "ok" : localapi::CallErrorCode(st.error()); }

class AgentSupportTest : public AgentTest {
 protected:
  void SetUp() override {
    if (AgentProgram().empty()) GTEST_SKIP() << "the agent is not part of this build";
    AgentTest::SetUp();
    if (HasFatalFailure()) return;
    // Through the forward proxy the target's address leads to another echo server than a direct dial.
    ASSERT_TRUE(cloud_->MapHost(Target(), "127.0.0.1:" + std::to_string(via_proxy_.port())));
    ASSERT_TRUE(cloud_->MergePolicy(R"({"hosts":["127.0.0.1","api.openai.com"],"pause_minutes":30})"));
  }

  std::string Target() const { return "127.0.0.1:" + std::to_string(target_.port()); }

  // An agent directory as enrollment leaves it for the test device, with its pause secret and the policy
  // the platform serves now already cached.
  AgentRun EnrolledRun(const std::string& name) {
    AgentRun run;
    run.name = name;
    run.dir = dir_ / name;
    run.machine_root = dir_ / (name + "-machine");
    fs::create_directories(run.dir);
    fs::create_directories(run.machine_root);
    EXPECT_TRUE(WriteText(run.dir / "device.key", std::string(kTestKey) + "\n"));
    EXPECT_TRUE(WriteText(run.dir / "pause-secret", std::string(kPauseSecret) + "\n"));
    fs::permissions(run.dir / "pause-secret", fs::perms(0600));
    auto public_key = cloud_->PolicyPublicKey();
    EXPECT_TRUE(public_key) << public_key.error().text();
    run.config = BaseConfig();
    run.config.erase("key");
    run.config["key_file"] = (run.dir / "device.key").string();
    run.config["device_id"] = kTestDeviceId;
    run.config["server"] = cloud_->api_url();
    run.config["policy_public_key"] = public_key ? *public_key : "";
    run.config["ports"] = boost::json::array{443, target_.port()};
    auto envelope = HttpCall(cloud_->api_port(), "GET", "/agent/v1/policy", "",
                             {{"Authorization", "Bearer " + std::string(kTestKey)}});
    EXPECT_TRUE(envelope && envelope->status == 200);
    if (envelope) {
      EXPECT_TRUE(WriteText(run.dir / "policy.json", envelope->body));
    }
    return run;
  }

  Agent* Start(const AgentRun& run) {
    Agent* agent = StartAgent(run);
    if (agent != nullptr) {
      EXPECT_TRUE(agent->process().WaitForLog("local_api_listening", {}, 10s))
          << agent->process().Transcript();
    }
    return agent;
  }

  void Stop(Agent* agent) { EXPECT_EQ(agent->process().Stop(15s), 0) << agent->process().Transcript(); }

  static std::string Pipe(const AgentRun& run) {
    return (run.machine_root / "pipes" / "ambertide-agent").string();
  }

  static Status Call(const AgentRun& run, const localapi::Request& req) {
    return localapi::Call(Ctx::WithTimeout(Ctx::Background(), 30s), Pipe(run), req);
  }
  template <class Out>
  static Status Call(const AgentRun& run, const localapi::Request& req, Out* out) {
    return localapi::Call(Ctx::WithTimeout(Ctx::Background(), 30s), Pipe(run), req, out);
  }

  static localapi::Status StatusOf(const AgentRun& run) {
    localapi::Status st;
    auto called = Call(run, {.op = "status"}, &st);
    EXPECT_TRUE(called) << called.error().text();
    return st;
  }

  // A code the platform issues for the test device now.
  std::string PauseCode() {
    auto issued = cloud_->Control("POST", "/control/pause-code",
                                  R"({"device":")" + std::string(kTestDeviceId) + R"(","secret":")" +
                                      std::string(kPauseSecret) + R"("})");
    EXPECT_TRUE(issued) << issued.error().text();
    return issued ? Str(issued->as_object().if_contains("code")) : "";
  }

  enum class Route { kForwardProxy, kDirect, kFailed };

  // Opens a tunnel to the steered target through the agent, sends a line through it and tells which way
  // it went: the forward proxy leads to one echo server, a direct dial to the other.
  Route RouteOf(const Agent* agent) {
    int via = via_proxy_.connections();
    int direct = target_.connections();
    auto t = ConnectThrough(agent->port(), Target());
    if (!t || t->response.status != 200) return Route::kFailed;
    constexpr std::string_view kLine = "unchanged bytes\n";
    if (!t->conn.WriteAll(kLine)) return Route::kFailed;
    auto back = t->conn.ReadExactly(kLine.size());
    if (!back || *back != kLine) return Route::kFailed;
    if (target_.connections() > direct && via_proxy_.connections() == via) return Route::kDirect;
    if (via_proxy_.connections() > via && target_.connections() == direct) return Route::kForwardProxy;
    return Route::kFailed;
  }

  // The number of heartbeats the platform received.
  int64_t Received() {
    auto h = cloud_->Heartbeats();
    EXPECT_TRUE(h) << h.error().text();
    return h ? h->at("received").as_int64() : -1;
  }

  // The report of the first heartbeat after `after` heartbeats.
  boost::json::object ReportAfter(int64_t after) {
    auto h = cloud_->HeartbeatsWhen(
        [after](const boost::json::object& o) { return o.at("received").as_int64() > after; }, 15s);
    EXPECT_TRUE(h) << h.error().text();
    if (!h) return {};
    return h->at("last").at("report").as_object();
  }

  // Wakes the agent's heartbeat through a control event of the long poll.
  void WakeHeartbeat() { ASSERT_TRUE(cloud_->Control("POST", "/control/events", R"({"control":1})")); }

  EchoServer target_;
  EchoServer via_proxy_;
};

TEST_F(AgentSupportTest, EachOperationAnswersAsSpecified) {
  AgentRun managed = EnrolledRun("managed");
  Agent* agent = Start(managed);
  ASSERT_NE(agent, nullptr);
  Agent* plain = StartAgent(BaseConfig(), {}, {}, "plain");
  ASSERT_NE(plain, nullptr);
  ASSERT_TRUE(plain->process().WaitForLog("local_api_listening", {}, 10s));
  const AgentRun& unmanaged = plain->run();

  localapi::ReportIn report{.category = "site_broken", .app = "ChatGPT", .description = "it hangs"};
  struct Case {
    std::string name;
    const AgentRun* run;
    localapi::Request req;
    std::string code;
  };
  std::vector<Case> cases = {
      {"pause, unmanaged",
       &unmanaged,
       {.op = "pause", .pause = localapi::PauseIn{"123456", "demo"}},
       "not_managed"},
      // The pause state is there without a platform, so resuming is harmless and always answered.
      {"resume, unmanaged", &unmanaged, {.op = "resume"}, "ok"},
      {"report, unmanaged", &unmanaged, {.op = "report", .report = report}, "not_managed"},
      {"pause, wrong code",
       &managed,
       {.op = "pause", .pause = localapi::PauseIn{"000000", "demo"}},
       "invalid_code"},
      {"pause, again at once",
       &managed,
       {.op = "pause", .pause = localapi::PauseIn{"000000", "demo"}},
       "rate_limited"},
      {"resume, nothing paused", &managed, {.op = "resume"}, "ok"},
      {"report", &managed, {.op = "report", .report = report}, "ok"},
      {"bundle", &managed, {.op = "bundle"}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodeOf(Call(*c.run, c.req)), c.code);
  }

  // A reason of 201 characters is refused; only then is the code looked at.
  std::this_thread::sleep_for(kPauseWindow);
  EXPECT_EQ(
      CodeOf(Call(managed, {.op = "pause", .pause = localapi::PauseIn{PauseCode(), std::string(201, 'r')}})),
      "bad_request");
  EXPECT_TRUE(
      agent->process().WaitForLog("pause_refused", {{"level", "WARN"}, {"error", "invalid_code"}}, 1s));

  // Pause and resume answer the status that follows the change.
  std::this_thread::sleep_for(kPauseWindow);
  localapi::Status paused;
  ASSERT_TRUE(
      Call(managed, {.op = "pause", .pause = localapi::PauseIn{PauseCode(), "  board demo "}}, &paused));
  EXPECT_TRUE(paused.paused);
  EXPECT_EQ(paused.pause_reason, "board demo");
  ASSERT_TRUE(paused.paused_until);
  auto left = *paused.paused_until - std::chrono::system_clock::now();
  EXPECT_GT(left, std::chrono::minutes(29)) << "the policy's 30 minutes";
  EXPECT_LE(left, std::chrono::minutes(30));
  localapi::Status resumed;
  ASSERT_TRUE(Call(managed, {.op = "resume"}, &resumed));
  EXPECT_FALSE(resumed.paused);
  EXPECT_FALSE(resumed.paused_until);

  // A report is answered with the platform's reference and contact; with diagnostics its bundle goes too.
  localapi::ReportOut out;
  report.include_diagnostics = true;
  ASSERT_TRUE(Call(managed, {.op = "report", .report = report}, &out));
  EXPECT_FALSE(out.queued);
  EXPECT_EQ(out.reference, "AT-1002");
  EXPECT_EQ(out.support_contact, "it-support@devcloud.example");
  auto seen = cloud_->Control("GET", "/control/support-reports");
  ASSERT_TRUE(seen) << seen.error().text();
  const auto& reports = seen->at("reports").as_array();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].at("has_bundle").as_bool(), false);
  EXPECT_EQ(reports[1].at("has_bundle").as_bool(), true);
  EXPECT_GT(reports[1].at("bundle_bytes").as_int64(), 0);

  // Refused by the platform, or switched off by the policy: disabled.
  ASSERT_TRUE(cloud_->Control("POST", "/control/support-reports",
                              R"({"refuse":{"status":403,"code":"reports_closed","title":"closed"}})"));
  EXPECT_EQ(CodeOf(Call(managed, {.op = "report", .report = report})), "disabled");
  ASSERT_TRUE(cloud_->Control("POST", "/control/support-reports", R"({"refuse":null})"));
  ASSERT_TRUE(cloud_->MergePolicy(R"({"report_issue":false})"));
  ASSERT_TRUE(Call(managed, {.op = "sync_policy"}));
  EXPECT_EQ(CodeOf(Call(managed, {.op = "report", .report = report})), "disabled");

  // The bundle the tray exports: the three entries in their order.
  localapi::BundleOut bundle;
  ASSERT_TRUE(Call(managed, {.op = "bundle"}, &bundle));
  auto entries = diag::ReadZip(bundle.bytes);
  ASSERT_TRUE(entries) << entries.error().text();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "README.txt");
  EXPECT_EQ((*entries)[1].name, "diagnostics.json");
  EXPECT_EQ((*entries)[2].name, "logs/agent.log");
  EXPECT_THAT((*entries)[2].data, HasSubstr(R"("msg":"started")")) << "the agent's own lines";
}

TEST_F(AgentSupportTest, AUserPauseLetsSteeredHostsThroughDirectlyUntilItEndsAndSurvivesARestart) {
  AgentRun run = EnrolledRun("agent");
  Agent* agent = Start(run);
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(RouteOf(agent), Route::kForwardProxy) << agent->process().Transcript();
  ASSERT_TRUE(cloud_->HeartbeatsWhen(
      [](const boost::json::object& h) { return h.at("received").as_int64() >= 1; }, 15s));
  int64_t before = Received();

  localapi::Status st;
  ASSERT_TRUE(Call(run, {.op = "pause", .pause = localapi::PauseIn{PauseCode(), "board demo"}}, &st));
  ASSERT_TRUE(st.paused);
  EXPECT_TRUE(agent->process().WaitForLog("protection_paused", {{"level", "WARN"}}, 1s));
  EXPECT_EQ(RouteOf(agent), Route::kDirect);
  // The platform hears of the pause at once.
  boost::json::object report = ReportAfter(before);
  EXPECT_EQ(Str(report.if_contains("pause_reason")), "board demo");
  ASSERT_TRUE(report.contains("paused_until") && report.at("paused_until").is_string());

  Stop(agent);
  EXPECT_EQ(FileMode(run.dir / "pause.json"), 0600);
  Agent* again = Start(run);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->process().WaitForLog("pause_restored", {{"remote", false}}, 1s));
  EXPECT_TRUE(StatusOf(run).paused);
  EXPECT_EQ(RouteOf(again), Route::kDirect) << "kept across the restart";

  localapi::Status resumed;
  ASSERT_TRUE(Call(run, {.op = "resume"}, &resumed));
  EXPECT_FALSE(resumed.paused);
  EXPECT_TRUE(again->process().WaitForLog("protection_resumed", {{"level", "INFO"}}, 1s));
  EXPECT_EQ(RouteOf(again), Route::kForwardProxy);
  EXPECT_FALSE(fs::exists(run.dir / "pause.json"));
}

TEST_F(AgentSupportTest, AnAdministratorPauseFromTheHeartbeatLetsHostsThroughUntilWithdrawn) {
  ASSERT_TRUE(
      cloud_->Control("POST", "/control/remote-pause", R"({"minutes":30,"by":" Ann ","reason":"upgrade"})"));
  AgentRun run = EnrolledRun("agent");
  Agent* agent = Start(run);
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(agent->process().WaitForLog("protection_paused_by_admin", {{"level", "WARN"}}, 15s))
      << agent->process().Transcript();
  localapi::Status st = StatusOf(run);
  EXPECT_TRUE(st.paused);
  EXPECT_EQ(st.pause_reason, "Paused by IT (Ann): upgrade");
  EXPECT_EQ(RouteOf(agent), Route::kDirect);
  // The heartbeat woken by the change reports the pause.
  ASSERT_TRUE(cloud_->HeartbeatsWhen(
      [](const boost::json::object& h) {
        const auto* r = h.at("last").as_object().if_contains("report");
        return r && r->as_object().contains("paused_until") && r->at("paused_until").is_string();
      },
      15s));

  // After a restart the pause holds, and the same end time in the next answers is not applied again.
  Stop(agent);
  Agent* again = Start(run);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->process().WaitForLog("pause_restored", {{"remote", true}}, 1s));
  EXPECT_EQ(RouteOf(again), Route::kDirect);
  ASSERT_TRUE(again->process().WaitForLog("heartbeat_sent", {}, 15s));
  EXPECT_TRUE(again->process().Logs("protection_paused_by_admin").empty());

  // The administrator withdraws it.
  ASSERT_TRUE(cloud_->Control("POST", "/control/remote-pause", R"({"clear":true})"));
  WakeHeartbeat();
  ASSERT_TRUE(again->process().WaitForLog("protection_resumed_by_admin", {{"level", "INFO"}}, 15s))
      << again->process().Transcript();
  EXPECT_FALSE(StatusOf(run).paused);
  EXPECT_EQ(RouteOf(again), Route::kForwardProxy);
}

TEST_F(AgentSupportTest, AReportWrittenWhileThePlatformIsDownIsDeliveredAfterARestart) {
  AgentRun run = EnrolledRun("agent");
  Agent* agent = Start(run);
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(cloud_->Fault(R"({"face":"api","down":true})"));
  localapi::ReportOut out;
  ASSERT_TRUE(Call(run,
                   {.op = "report",
                    .report = localapi::ReportIn{.category = "site_broken",
                                                 .description = "it hangs",
                                                 .include_diagnostics = true}},
                   &out));
  EXPECT_TRUE(out.queued);
  EXPECT_EQ(out.reference, "");
  EXPECT_TRUE(agent->process().WaitForLog("report_queued", {}, 1s));
  Stop(agent);

  ASSERT_TRUE(cloud_->Fault(R"({"face":"api","reset":true})"));
  Agent* again = Start(run);
  ASSERT_NE(again, nullptr);
  auto sent = again->process().WaitForLog("report_sent", {{"bundle", true}}, 15s);
  ASSERT_TRUE(sent) << again->process().Transcript();
  EXPECT_EQ(Str(sent->if_contains("reference")), "AT-1001");
  auto seen = cloud_->Control("GET", "/control/support-reports");
  ASSERT_TRUE(seen) << seen.error().text();
  const auto& reports = seen->at("reports").as_array();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].at("description").as_string(), "it hangs");
  EXPECT_GT(reports[0].at("bundle_bytes").as_int64(), 0);
}

TEST_F(AgentSupportTest, ARequestedDiagnosticsBundleArrivesScrubbed) {
  AgentRun run = EnrolledRun("agent");
  // What an earlier run's log may hold that must never leave the device.
  const std::vector<std::string> planted = {std::string(kTestKey), "at_another_device_key_material",
                                            "/agent/v1/policy",    "device=abc",
                                            "opaque-bearer-value", std::string(kPauseSecret)};
  std::string now = FormatRFC3339Nano(std::chrono::system_clock::now());
  auto line = [&](std::string_view msg, std::string_view attrs) {
    return R"({"time":")" + now + R"(","level":"INFO","msg":")" + std::string(msg) + "\"," +
           std::string(attrs) + "}\n";
  };
  ASSERT_TRUE(
      WriteText(run.dir / "agent.log",
                line("planted_key", R"("key":")" + std::string(kTestKey) + "\"") +
                    line("planted_url",
                         R"("error":"get \"https://platform.example/agent/v1/policy?device=abc\": EOF")") +
                    line("planted_token", R"("note":"at_another_device_key_material")") +
                    line("planted_bearer", R"("auth":"Bearer opaque-bearer-value")") +
                    line("planted_secret", R"("text":"secret )" + std::string(kPauseSecret) + "\"")));
  auto requested = cloud_->Control("POST", "/control/diagnostics", R"({"request":true})");
  ASSERT_TRUE(requested) << requested.error().text();
  std::string id = Str(requested->as_object().if_contains("requested"));

  Agent* agent = Start(run);
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(agent->process().WaitForLog("diagnostics_request_answered", {}, 20s))
      << agent->process().Transcript();
  std::string zip = ReadText(cloud_->state_dir() / "uploads" / ("diagnostics-" + id + ".zip"));
  auto entries = diag::ReadZip(zip);
  ASSERT_TRUE(entries) << entries.error().text();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "README.txt");
  EXPECT_EQ((*entries)[1].name, "diagnostics.json");
  EXPECT_EQ((*entries)[2].name, "logs/agent.log");
  EXPECT_EQ((*entries)[0].data, diag::kReadme);
  auto summary = json::Parse((*entries)[1].data);
  ASSERT_TRUE(summary && summary->is_object()) << (*entries)[1].data;
  EXPECT_EQ(Str(summary->as_object().if_contains("listen")), agent->listen());
  const std::string& log = (*entries)[2].data;
  EXPECT_THAT(log, HasSubstr(R"("msg":"planted_url")"));
  EXPECT_THAT(log, HasSubstr("https://platform.example"));
  EXPECT_THAT(log, HasSubstr(R"("msg":"started")")) << "the agent writes agent.log itself";
  for (const auto& e : *entries) {
    for (const auto& secret : planted) EXPECT_THAT(e.data, Not(HasSubstr(secret))) << e.name;
  }
  // The agent's log file got each line once.
  std::string text = ReadText(run.dir / "agent.log");
  size_t started = 0;
  for (size_t at = text.find(R"("msg":"started")"); at != std::string::npos;
       at = text.find(R"("msg":"started")", at + 1)) {
    ++started;
  }
  EXPECT_EQ(started, 1u);
}

}  // namespace
}  // namespace ambertide::harness
