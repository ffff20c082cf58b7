#include "tray/app/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "base/base64.h"
#include "base/json_read.h"
#include "localapi/client.h"
#include "localapi/records_json.h"
#include "tray/i18n/i18n.h"

namespace ambertide::tray::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A fake agent: per operation a queue of answers (JSON text or an error); the last one repeats.
struct FakeAgent {
  struct Answer {
    std::string json;     // the data
    std::string refused;  // a CallError code when set
    bool unreachable = false;
  };
  std::map<std::string, std::vector<Answer>> answers;
  std::vector<localapi::Request> seen;

  Caller caller() {
    return [this](const Ctx&, const localapi::Request& req) -> Result<boost::json::value> {
      seen.push_back(req);
      auto it = answers.find(req.op);
      if (it == answers.end() || it->second.empty()) return Fail("dial: no such pipe");
      Answer a = it->second.front();
      if (it->second.size() > 1) it->second.erase(it->second.begin());
      if (a.unreachable) return Fail("dial: no such pipe");
      if (!a.refused.empty()) return std::unexpected(localapi::CallError(a.refused));
      if (a.json.empty()) return boost::json::value(nullptr);
      return json::Parse(a.json);
    };
  }
  int count(std::string_view op) const {
    return static_cast<int>(
        std::count_if(seen.begin(), seen.end(), [&](const auto& r) { return r.op == op; }));
  }
};

std::string StatusJSON(std::string extra = "") {
  localapi::Status st;
  st.version = "1.2.3";
  st.managed = true;
  st.fail_mode = "open";
  st.hosts = {"chatgpt.com", "api.openai.com", "generativelanguage.googleapis.com", "googleapis.com"};
  st.checks = {{.id = "service", .state = "ok"}, {.id = "cloud", .state = "ok", .detail = "12 ms"}};
  st.help_url = "https://help.example.com/ai";
  st.support_contact = "it@example.com";
  st.report_issue = true;
  st.end_user_messages = policy::Messages{};
  std::string s = localapi::EncodeStatus(st);
  if (!extra.empty()) s = s.substr(0, s.size() - 1) + "," + extra + "}";
  return s;
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.Call = agent_.caller();
    app_.Now = [this] { return now_; };
    app_.Loc = view::FixedZone(std::chrono::hours(1));
    app_.OSLang = "en";
  }
  Reply Do(std::string_view op, std::string_view arg = "") {
    return app_.Handle(Ctx::WithTimeout(Ctx::Background(), std::chrono::seconds(30)), op, arg);
  }
  FakeAgent agent_;
  App app_;
  SystemTime now_ = *ParseRFC3339("2025-03-07T13:25:01Z");
};

TEST_F(AppTest, StatusGivesTheDerivedViewOrTheOffView) {
  agent_.answers["status"] = {{StatusJSON()}};
  Reply r = Do("status");
  ASSERT_TRUE(r.View);
  EXPECT_EQ(r.View->State, "protected");
  EXPECT_EQ(EncodeReply(r).rfind(R"({"view":{"state":"protected")", 0), 0u);

  agent_.answers["status"] = {{.unreachable = true}};
  r = Do("status");
  ASSERT_TRUE(r.View);
  EXPECT_EQ(r.View->State, "off");
  // Garbage from the agent reads as an agent that did not answer.
  agent_.answers["status"] = {{R"({"checks":"nope"})"}};
  EXPECT_EQ(Do("status").View->State, "off");
  EXPECT_EQ(EncodeReply(Do("no_such_op")), "{}");
}

TEST_F(AppTest, ActivityAsksSinceTheStartOfTheLocalDay) {
  agent_.answers["activity"] = {{R"({"masked":3,"apps":[{"app":"ChatGPT"}]})"}};
  // 23:30 UTC is 00:30 of the next day one hour east.
  now_ = *ParseRFC3339("2025-03-07T23:30:00Z");
  Reply r = Do("activity");
  EXPECT_EQ(r.Activity, R"({"masked":3,"apps":[{"app":"ChatGPT"}]})");
  ASSERT_EQ(agent_.seen.size(), 1u);
  EXPECT_EQ(agent_.seen[0].since, "2025-03-08T00:00:00+01:00");
  EXPECT_EQ(StartOfDay(*ParseRFC3339("2025-03-07T02:00:00Z"), view::FixedZone(-std::chrono::hours(5))),
            "2025-03-06T00:00:00-05:00");
}

TEST_F(AppTest, ActivityRefusedListsTheCoveredHosts) {
  agent_.answers["activity"] = {{.refused = "unavailable"}};
  agent_.answers["status"] = {{StatusJSON()}};
  Reply r = Do("activity");
  EXPECT_EQ(r.Note, "Today's activity isn't available right now. Protection isn't affected.");
  EXPECT_EQ(r.Covered, (std::vector<Covered>{{"chatgpt.com", "app"},
                                             {"api.openai.com", "api"},
                                             {"generativelanguage.googleapis.com", "api"},
                                             {"googleapis.com", "app"}}));
  // Not managed, or an agent that is not running: nothing at all.
  agent_.answers["activity"] = {{.refused = "not_managed"}};
  EXPECT_TRUE(Do("activity").empty());
  agent_.answers["activity"] = {{.unreachable = true}};
  EXPECT_TRUE(Do("activity").empty());
}

TEST_F(AppTest, SimpleActionsMapEveryOutcome) {
  struct Case {
    std::string op;
    FakeAgent::Answer answer;
    std::string message;
    bool view;
  };
  const std::vector<Case> cases = {
      {"sync_policy", {StatusJSON()}, "Policy synced.", true},
      {"resume", {StatusJSON()}, "Protection is back on.", true},
      {"sign_out_user", {StatusJSON()}, "Signed out. The next person can sign in.", true},
      {"sync_policy", {.refused = "rate_limited"}, "Just done - try again in a few seconds.", false},
      {"check_update",
       {.refused = "not_managed"},
       "Automatic updates aren't set up on this device. Your IT team installs new versions.",
       false},
      {"sync_policy", {.refused = "not_managed"}, "This device isn't managed by a Ambertide server.", false},
      {"check_update",
       {.refused = "platform_down"},
       "Ambertide couldn't reach its server. Try again later.",
       false},
      {"resume", {.unreachable = true}, "The Ambertide service isn't running.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.message);
    agent_.answers[c.op] = {c.answer};
    agent_.answers["status"] = {{.unreachable = true}};
    Reply r = Do(c.op);
    EXPECT_EQ(r.Message, c.message);
    EXPECT_EQ(r.View.has_value(), c.view);
    if (c.answer.unreachable) {
      EXPECT_EQ(r.View->State, "off");
    }
  }
}

TEST_F(AppTest, MessagesFollowTheLanguageOfTheLastView) {
  agent_.answers["status"] = {{StatusJSON(R"("language":"de")")}};
  agent_.answers["sync_policy"] = {{.refused = "rate_limited"}};
  Do("status");
  EXPECT_EQ(app_.Lang(), "de");
  EXPECT_EQ(Do("sync_policy").Message, i18n::T("de", "Just done - try again in a few seconds."));
  EXPECT_NE(Do("sync_policy").Message, "Just done - try again in a few seconds.");
}

TEST_F(AppTest, PauseChecksItsInputAndMapsRefusals) {
  EXPECT_EQ(Do("pause", R"({"code":"1234","reason":""})").Message,
            "Enter the code from your IT team and why you're pausing.");
  EXPECT_EQ(Do("pause", "not json").Message, "Enter the code from your IT team and why you're pausing.");
  EXPECT_EQ(agent_.count("pause"), 0);
  struct Case {
    std::string code;
    std::string message;
  };
  for (const Case& c :
       std::vector<Case>{{"pause_not_allowed", "Your organization doesn't allow pausing protection."},
                         {"rate_limited", "Just tried - wait a moment, then try again."},
                         {"weird", "Couldn't pause protection. Try again."}}) {
    agent_.answers["pause"] = {{.refused = c.code}};
    EXPECT_EQ(Do("pause", R"({"code":"1234","reason":"demo"})").Message, c.message);
  }
  agent_.answers["pause"] = {{StatusJSON(R"("paused":true)")}};
  Reply r = Do("pause", R"({"code":"1234","reason":"demo"})");
  EXPECT_EQ(r.Message, "Protection paused.");
  EXPECT_EQ(r.View->State, "paused");
  ASSERT_TRUE(agent_.seen.back().pause);
  EXPECT_EQ(agent_.seen.back().pause->reason, "demo");
}

TEST_F(AppTest, TrustCAMapsRefusals) {
  agent_.answers["trust_ca"] = {{.refused = "refused"}};
  EXPECT_EQ(Do("trust_ca").Message, "Ambertide couldn't trust the certificate. Contact your IT team.");
  agent_.answers["trust_ca"] = {{.refused = "rate_limited"}};
  EXPECT_EQ(Do("trust_ca").Message, "Just done - try again in a few seconds.");
  agent_.answers["trust_ca"] = {{StatusJSON()}};
  EXPECT_EQ(Do("trust_ca").Message, "Certificate trusted. AI apps load through Ambertide now.");
}

TEST_F(AppTest, ExportDiagnosticsWritesTheBundleOwnerOnly) {
  fs::path dir = fs::path(::testing::TempDir()) / "app-test-downloads" / "Downloads";
  fs::remove_all(dir.parent_path());
  app_.Downloads = dir;
  agent_.answers["bundle"] = {{json::QuoteString(Base64Encode("PK-zip-bytes"))}};
  Reply r = Do("export_diagnostics");
  EXPECT_EQ(r.Message, "Saved ambertide-diagnostics-20250307-142501.zip to Downloads.");
  fs::path file = dir / "ambertide-diagnostics-20250307-142501.zip";
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "PK-zip-bytes");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
  // The same second again replaces the file.
  agent_.answers["bundle"] = {{json::QuoteString(Base64Encode("second"))}};
  Do("export_diagnostics");
  std::ifstream again(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "second");

  agent_.answers["bundle"] = {{R"("")"}};
  EXPECT_EQ(Do("export_diagnostics").Message, "Couldn't read diagnostics from the Ambertide service.");
  agent_.answers["bundle"] = {{json::QuoteString(Base64Encode("x"))}};
  app_.Downloads = file / "not-a-dir";
  EXPECT_EQ(Do("export_diagnostics").Message, "Couldn't save diagnostics.");
}

TEST_F(AppTest, ReportTrimsCutsAndMapsRefusals) {
  EXPECT_EQ(Do("report", R"({"category":"bug","description":"   "})").Report->error,
            "Choose what's wrong and describe it.");
  EXPECT_EQ(agent_.count("report"), 0);
  agent_.answers["report"] = {{R"({"reference":"R-1","queued":true,"support_contact":"it@example.com"})"}};
  std::string long_text(5000, 'x');
  Reply r = Do("report",
               R"({"category":"bug","description":"  )" + long_text + R"(  ","include_diagnostics":true})");
  EXPECT_EQ(r.Report,
            (ReportResult{.reference = "R-1", .queued = true, .support_contact = "it@example.com"}));
  ASSERT_TRUE(agent_.seen.back().report);
  EXPECT_EQ(agent_.seen.back().report->description, std::string(4000, 'x'));
  EXPECT_TRUE(agent_.seen.back().report->include_diagnostics);
  agent_.answers["report"] = {{.refused = "disabled"}};
  EXPECT_EQ(Do("report", R"({"category":"bug","description":"d"})").Report->error,
            "Your organization turned off reporting from this app. Contact your IT team directly.");
}

TEST_F(AppTest, FeedbackChecksItsInputAndCutsTheComment) {
  EXPECT_EQ(Do("feedback", R"({"event":0,"rule":"r"})").Feedback->error, "Choose which detection was wrong.");
  agent_.answers["feedback"] = {{"{}"}};
  // 600 code points of two bytes each: the first 500 are sent.
  std::string comment;
  for (int i = 0; i < 600; ++i) comment += "\xc3\xa9";
  Reply r = Do("feedback", R"({"event":4,"rule":"email","comment":")" + comment + R"("})");
  EXPECT_TRUE(r.Feedback->sent);
  EXPECT_EQ(agent_.seen.back().feedback->comment.size(), 1000u);
  agent_.answers["feedback"] = {{.refused = "event_gone"}};
  EXPECT_EQ(Do("feedback", R"({"event":4,"rule":"email"})").Feedback->error,
            "This notification is too old to report. If it happens again, report it right away.");
}

TEST_F(AppTest, NoticeShowsTheEventOrSaysItIsGone) {
  agent_.answers["status"] = {{StatusJSON()}};
  agent_.answers["events"] = {
      {R"({"events":[{"seq":12,"id":"e","occurred_at":"2025-03-07T13:00:00Z","app":"ChatGPT",)"
       R"("kind":"masked","masked":[{"key":"email","label":"email address","count":2}],)"
       R"("files_blocked":0,"categories":["email"],"rules":[{"key":"r-1","label":"","count":1}]}],"seq":12})"}};
  Reply r = Do("notice", "12");
  ASSERT_TRUE(r.Notice);
  EXPECT_FALSE(r.Notice->gone);
  EXPECT_EQ(r.Notice->title, "2 items masked in ChatGPT");
  EXPECT_EQ(r.Notice->rules, (std::vector<RuleChoice>{{"r-1", "r-1"}}));
  EXPECT_EQ(r.Notice->support_contact, "it@example.com");
  EXPECT_TRUE(r.Notice->can_report);
  ASSERT_EQ(r.Notice->categories.size(), 1u);
  EXPECT_EQ(agent_.seen.back().after, 11);
  for (std::string arg : {"0", "abc", "13"}) {
    SCOPED_TRACE(arg);
    Reply gone = Do("notice", arg);
    ASSERT_TRUE(gone.Notice);
    EXPECT_TRUE(gone.Notice->gone);
    EXPECT_TRUE(gone.Notice->title.empty());
  }
  agent_.answers["status"] = {{.unreachable = true}};
  Reply off = Do("notice", "12");
  EXPECT_EQ(off.Message, "The Ambertide service isn't running.");
  EXPECT_FALSE(off.View);
}

TEST_F(AppTest, OpenHelpPortalAndWindows) {
  std::vector<std::string> opened;
  bool fail = false;
  app_.OpenPage = [&](std::string_view url) -> ambertide::Status {
    opened.emplace_back(url);
    if (fail) return Fail("xdg-open: not found");
    return Ok();
  };
  agent_.answers["status"] = {{StatusJSON(R"("portal":"http://portal.example/login")")}};
  Reply r = Do("open_help");
  EXPECT_TRUE(r.View);
  EXPECT_TRUE(r.Message.empty());
  fail = true;
  EXPECT_EQ(Do("open_help").Message, "Couldn't open the help page.");
  EXPECT_EQ(Do("open_portal").Message,
            "Couldn't open the sign-in page. Open any website in your browser to get to it.");
  fail = false;
  r = Do("open_portal");
  EXPECT_EQ(r.Message, "Sign in to the Wi-Fi in your browser. Ambertide reconnects by itself.");
  EXPECT_FALSE(r.View);
  EXPECT_EQ(opened, (std::vector<std::string>{"https://help.example.com/ai", "https://help.example.com/ai",
                                              "http://portal.example/login", "http://portal.example/login"}));

  std::vector<std::string> windows;
  int closed = 0;
  app_.Open = [&](std::string_view mode) -> ambertide::Status {
    windows.emplace_back(mode);
    return Ok();
  };
  app_.Close = [&] { ++closed; };
  EXPECT_TRUE(Do("open_details").empty());
  Do("open_report");
  Do("close");
  EXPECT_EQ(windows, (std::vector<std::string>{"details", "report"}));
  EXPECT_EQ(closed, 3);
}

}  // namespace
}  // namespace ambertide::tray::app
