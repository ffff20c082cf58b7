#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "agent/backend.h"
#include "diag/zip.h"
#include "policy/syncer.h"
#include "securedir/test_dir.h"

namespace ambertide::agent {
namespace {

constexpr std::string_view kKey = "at_device_key_material";
constexpr std::string_view kSecret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";

class FakeHttp : public net::HttpClient {
 public:
  Result<net::HttpAnswer> Do(const Ctx&, const net::HttpRequest& req) override {
    ++calls;
    last = req;
    if (down) return Fail("dial: connection refused");
    return answer;
  }
  std::atomic<int> calls{0};
  net::HttpRequest last;
  bool down = false;
  net::HttpAnswer answer;
};

struct Fixture {
  TestDir dir;
  std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
  std::shared_ptr<const config::Config> cfg;
  int wakes = 0;
  std::string log;

  Fixture() {
    config::Config c;
    c.ForwardProxy = "http://127.0.0.1:9";
    c.Key = std::string(kKey);
    c.Server = "https://platform.example";
    c.Listen = "127.0.0.1:3129";
    c.Hosts = {"api.openai.com", "*.ai.example"};
    EXPECT_TRUE(c.Validate());
    cfg = std::make_shared<const config::Config>(std::move(c));
  }

  Logger Log() {
    return Logger([this](std::string_view l) { log += l; });
  }

  AgentBackendDeps Deps(SupportDeps support) {
    return {.cfg = [this] { return cfg; },
            .ca_path = dir.path() / "org-ca.pem",
            .log = Log(),
            .support = support};
  }

  SupportDeps Full() {
    return SupportDeps{
        .pause = pause::openPause(dir.path(), Log()),
        .code_check = std::make_shared<pause::CodeCheck>(dir.path()),
        .outbox = std::make_shared<report::Outbox>(report::Outbox::Params{
            .Dir = dir.path(), .Server = cfg->Server, .Key = cfg->Key, .Http = http, .Log = Log()}),
        .dir = dir.path(),
        .log_file = dir.path() / "agent.log",
        .wake_heartbeat = [this] { ++wakes; },
    };
  }
};

std::string CodeOf(const Error& err) {
  if (std::string code = localapi::RefusedCode(err); !code.empty()) return code;
  if (Is(err, localapi::kErrNotManaged)) return "not_managed";
  if (Is(err, localapi::kErrDisabled)) return "disabled";
  return "unavailable";
}

TEST(BackendSupport, WithoutTheirComponentsPauseResumeAndReportAreNotManaged) {
  Fixture f;
  AgentBackend b(f.Deps({}));
  auto paused = b.Pause(Ctx::Background(), {.code = "123456", .reason = "demo"});
  ASSERT_FALSE(paused);
  EXPECT_EQ(CodeOf(paused.error()), "not_managed");
  auto resumed = b.Resume(Ctx::Background());
  ASSERT_FALSE(resumed);
  EXPECT_EQ(CodeOf(resumed.error()), "not_managed");
  auto report = b.Report(Ctx::Background(), {.category = "other", .description = "d"});
  ASSERT_FALSE(report);
  EXPECT_EQ(CodeOf(report.error()), "not_managed");
  EXPECT_EQ(f.http->calls.load(), 0);
}

TEST(BackendSupport, APolicyWithoutPausingRefusesAndResumeEndsAnyPause) {
  Fixture f;
  policy::Syncer syncer({.Dir = f.dir.path(), .Base = *f.cfg});  // no policy yet: pausing is not allowed
  AgentBackendDeps deps = f.Deps(f.Full());
  deps.syncer = &syncer;
  auto state = deps.support.pause;
  AgentBackend b(std::move(deps));
  auto paused = b.Pause(Ctx::Background(), {.code = "123456", .reason = "demo"});
  ASSERT_FALSE(paused);
  EXPECT_EQ(CodeOf(paused.error()), "pause_not_allowed");
  EXPECT_EQ(f.wakes, 0);

  // An administrator's pause ends with the user's resume, and the platform hears of it at once.
  SystemTime now = std::chrono::system_clock::now();
  ASSERT_EQ(
      pause::applyRemotePause(*state, {.until = now + std::chrono::minutes(30), .by = "Ann"}, f.Log(), {}),
      pause::Outcome::kPausedByAdmin);
  ASSERT_TRUE(state->Paused());
  ASSERT_TRUE(b.Resume(Ctx::Background()));
  EXPECT_FALSE(state->Paused());
  EXPECT_EQ(f.wakes, 1);
  EXPECT_NE(f.log.find(R"("msg":"protection_resumed")"), std::string::npos) << f.log;
}

TEST(BackendSupport, ReportsAnswerWhatTheOutboxLearned) {
  struct Case {
    std::string name;
    bool down;
    net::HttpAnswer answer;
    std::string code;  // empty: answered
    std::string reference;
    bool queued;
  } cases[] = {
      {"sent",
       false,
       {.status = 201,
        .body = R"({"id":"r1","reference":"AT-7","upload_bundle":false,"support_contact":"help@example"})"},
       "",
       "AT-7",
       false},
      {"platform unreachable", true, {}, "", "", true},
      {"platform busy", false, {.status = 503, .body = "{}"}, "", "", true},
      {"refused", false, {.status = 403, .body = R"({"code":"reports_closed"})"}, "disabled", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.http->down = c.down;
    f.http->answer = c.answer;
    AgentBackend b(f.Deps(f.Full()));
    auto out =
        b.Report(Ctx::Background(), {.category = "site_broken", .app = "ChatGPT", .description = "hangs"});
    if (!c.code.empty()) {
      ASSERT_FALSE(out);
      EXPECT_EQ(CodeOf(out.error()), c.code);
      continue;
    }
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->reference, c.reference);
    EXPECT_EQ(out->queued, c.queued);
    EXPECT_EQ(f.http->last.url, "https://platform.example/agent/v1/support-reports");
  }
}

TEST(BackendSupport, BundlesScrubTheDeviceKeyAndThePauseSecretFromTheLog) {
  Fixture f;
  {
    std::ofstream(f.dir.path() / "pause-secret") << kSecret << "\n";
    std::ofstream(f.dir.path() / "agent.log") << R"({"msg":"a","key":")" << kKey << R"("})"
                                              << "\n"
                                              << R"({"msg":"b","note":"secret is )" << kSecret << R"("})"
                                              << "\n";
  }
  AgentBackend b(f.Deps(f.Full()));
  auto zip = b.Bundle(Ctx::Background());
  ASSERT_TRUE(zip) << zip.error().text();
  auto entries = diag::ReadZip(*zip);
  ASSERT_TRUE(entries) << entries.error().text();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_NE((*entries)[1].data.find(R"("listen": "127.0.0.1:3129")"), std::string::npos)
      << (*entries)[1].data;
  EXPECT_NE((*entries)[1].data.find("*.ai.example"), std::string::npos);
  const std::string& log = (*entries)[2].data;
  EXPECT_NE(log.find(R"("msg":"b")"), std::string::npos) << log;
  for (const auto& e : *entries) {
    EXPECT_EQ(e.data.find(kKey), std::string::npos) << e.name;
    EXPECT_EQ(e.data.find(kSecret), std::string::npos) << e.name;
  }
}

}  // namespace
}  // namespace ambertide::agent
