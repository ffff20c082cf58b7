#include "tray/view/view.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/json_read.h"
#include "tray/i18n/i18n.h"

namespace ambertide::tray::view {
namespace {

using namespace std::chrono_literals;
using localapi::Check;
using localapi::Status;

SystemTime At(std::string_view rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(SystemTime{});
}

// 11:00 on Wednesday, March 5 2025 in the display zone (UTC+1).
const SystemTime kNow = At("2025-03-05T10:00:00Z");
const Zone kZone = FixedZone(1h);

Check C(std::string id, std::string state, std::string detail = "", std::string fix = "") {
  Check c;
  c.id = std::move(id);
  c.state = std::move(state);
  c.detail = std::move(detail);
  c.fix = std::move(fix);
  return c;
}

// A managed agent with every check fine.
Status Healthy() {
  Status s;
  s.version = "1.4.2";
  s.hostname = "LAPTOP-7";
  s.managed = true;
  s.server = "https://platform.example";
  s.fail_mode = "open";
  s.updates = true;
  s.report_issue = true;
  s.language = "en";
  s.checks = {C("service", "ok"),
              C("system_proxy", "ok", "applied"),
              C("certificate", "ok", "trusted"),
              C("cloud", "ok", "fp.example:443"),
              C("policy", "ok", "v12"),
              C("network", "ok", "")};
  return s;
}

View D(const Status& s, std::string_view os = "en") { return Derive(&s, nullptr, kNow, kZone, os); }

TEST(Derive, FailedCallGivesTheOffViewInTheOSLanguage) {
  Error err("local api: connect: no such file");
  Status s = Healthy();
  for (const View& v : {Derive(&s, &err, kNow, kZone, "de"), Derive(nullptr, nullptr, kNow, kZone, "de"),
                        Derive(Result<Status>(std::unexpected(err)), kNow, kZone, "de")}) {
    EXPECT_EQ(v.State, "off");
    EXPECT_EQ(v.Icon, "off");
    EXPECT_EQ(v.Lang, "de");
    EXPECT_EQ(v.Title, i18n::T("de", "Protection is off"));
    EXPECT_EQ(
        v.Message,
        i18n::T("de",
                "The Ambertide service isn't running on this device. Restart your computer, or contact your "
                "IT team if this stays."));
    ASSERT_EQ(v.Checks.size(), 1u);
    EXPECT_EQ(v.Checks[0], (CheckView{"service", "Ambertide-Dienst", "fail", "Läuft nicht"}));
    EXPECT_FALSE(v.Problem);
    EXPECT_FALSE(v.Managed || v.CanSync || v.CanUpdate || v.CanSignIn || v.CanSignOut || v.CanPause ||
                 v.CanResume || v.CanReport);
    EXPECT_TRUE(v.Version.empty() && v.VersionText.empty() && v.Hostname.empty() && v.Server.empty());
  }
}

TEST(Derive, LanguageFromTheStatusWhenItIsATrayLanguage) {
  struct Case {
    std::string status_lang, os, want;
  };
  const Case cases[] = {{"fr", "de", "fr"}, {"it", "de", "de"}, {"", "sq", "sq"}, {"en", "de", "en"}};
  for (const auto& c : cases) {
    Status s = Healthy();
    s.language = c.status_lang;
    View v = D(s, c.os);
    EXPECT_EQ(v.Lang, c.want) << c.status_lang;
    EXPECT_EQ(v.Title, i18n::T(c.want, "You're protected"));
  }
}

TEST(Derive, CopiesAndOffers) {
  struct Case {
    std::string name;
    std::function<void(Status&)> edit;
    bool sync, update, report, sign_out, pause, resume, sign_in;
  };
  const Case cases[] = {
      {"healthy", [](Status&) {}, true, true, true, false, false, false, false},
      {"unmanaged",
       [](Status& s) {
         s.managed = false;
         s.sign_in = localapi::SignIn{};
       },
       false, true, true, false, false, false, false},
      {"user",
       [](Status& s) {
         s.user = "ana@example.com";
         s.sign_in = localapi::SignIn{};
       },
       true, true, true, true, false, false, false},
      {"sign in offered", [](Status& s) { s.sign_in = localapi::SignIn{}; }, true, true, true, false, false,
       false, true},
      {"can pause", [](Status& s) { s.can_pause = true; }, true, true, true, false, true, false, false},
      {"paused",
       [](Status& s) {
         s.can_pause = true;
         s.paused = true;
       },
       true, true, true, false, false, true, false},
      {"no updates, no reports",
       [](Status& s) {
         s.updates = false;
         s.report_issue = false;
       },
       true, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    Status s = Healthy();
    s.org_name = "Acme";
    s.help_url = "https://help.example";
    s.support_contact = "it@example.com";
    c.edit(s);
    View v = D(s);
    EXPECT_EQ(v.CanSync, c.sync) << c.name;
    EXPECT_EQ(v.CanUpdate, c.update) << c.name;
    EXPECT_EQ(v.CanReport, c.report) << c.name;
    EXPECT_EQ(v.CanSignOut, c.sign_out) << c.name;
    EXPECT_EQ(v.CanPause, c.pause) << c.name;
    EXPECT_EQ(v.CanResume, c.resume) << c.name;
    EXPECT_EQ(v.CanSignIn, c.sign_in) << c.name;
    EXPECT_EQ(v.OrgName, "Acme");
    EXPECT_EQ(v.HelpURL, "https://help.example");
    EXPECT_EQ(v.SupportContact, "it@example.com");
    EXPECT_EQ(v.Version, "1.4.2");
    EXPECT_EQ(v.Hostname, "LAPTOP-7");
    EXPECT_EQ(v.Server, "https://platform.example");
    EXPECT_EQ(v.User, s.user);
    EXPECT_EQ(v.Managed, s.managed);
  }
}

TEST(Derive, VersionText) {
  struct Case {
    std::string update_ready;
    bool updates;
    bool checked;
    bool error;
    std::string want;
  };
  const Case cases[] = {
      {"1.5.0", true, true, false, "Agent 1.4.2 · Update ready"},
      {"1.5.0", false, false, true, "Agent 1.4.2 · Update ready"},
      {"", true, true, false, "Agent 1.4.2 · Up to date"},
      {"", true, true, true, "Agent 1.4.2"},
      {"", true, false, false, "Agent 1.4.2"},
      {"", false, true, false, "Agent 1.4.2"},
  };
  for (const auto& c : cases) {
    Status s = Healthy();
    s.update_ready = c.update_ready;
    s.updates = c.updates;
    if (c.checked) s.update_checked = kNow - 1h;
    s.update_error = c.error;
    EXPECT_EQ(D(s).VersionText, c.want);
  }
  Status s = Healthy();
  s.version = "";
  EXPECT_EQ(D(s).VersionText, "");
}

// ---- the state, by the first rule that applies ----

struct StateCase {
  std::string name;
  std::function<void(Status&)> edit;
  std::string state, icon, title, message;
};

void RunStates(const std::vector<StateCase>& cases) {
  for (const auto& c : cases) {
    Status s = Healthy();
    c.edit(s);
    View v = D(s);
    EXPECT_EQ(v.State, c.state) << c.name;
    EXPECT_EQ(v.Icon, c.icon) << c.name;
    EXPECT_EQ(v.Title, c.title) << c.name;
    EXPECT_EQ(v.Message, c.message) << c.name;
  }
}

TEST(Derive, Setup) {
  RunStates({
      {"sign-in configured",
       [](Status& s) {
         s.setup_required = true;
         s.sign_in = localapi::SignIn{};
       },
       "setup", "attention", "Finish setting up", "Sign in with your work account to turn on protection."},
      {"no sign-in", [](Status& s) { s.setup_required = true; }, "setup", "attention", "Finish setting up",
       "Your IT team needs to finish setting up Ambertide on this device."},
      {"blocked, sign-in",
       [](Status& s) {
         s.setup_required = true;
         s.blocked_until_setup = true;
         s.sign_in = localapi::SignIn{};
       },
       "setup", "attention", "Finish setting up",
       "AI apps are blocked until you sign in with your work account."},
      {"blocked, no sign-in",
       [](Status& s) {
         s.setup_required = true;
         s.blocked_until_setup = true;
       },
       "setup", "attention", "Finish setting up",
       "AI apps are blocked until your IT team finishes setting up Ambertide on this device."},
  });
}

TEST(Derive, SetupOffersSignInWheneverItIsConfigured) {
  Status s = Healthy();
  s.setup_required = true;
  s.managed = false;
  s.user = "someone";
  s.sign_in = localapi::SignIn{};
  EXPECT_TRUE(D(s).CanSignIn);
  s.sign_in.reset();
  s.managed = true;
  s.user = "";
  EXPECT_FALSE(D(s).CanSignIn);
}

TEST(Derive, SignInRequired) {
  RunStates({
      {"can sign in",
       [](Status& s) {
         s.sign_in_required = true;
         s.sign_in = localapi::SignIn{};
       },
       "setup", "attention", "Sign in to use AI apps",
       "Your organization asks you to sign in with your work account. AI apps are blocked until you do."},
      {"cannot sign in", [](Status& s) { s.sign_in_required = true; }, "setup", "attention",
       "Sign in to use AI apps",
       "AI apps are blocked until you sign in, and signing in isn't set up on this device. Contact your IT "
       "team."},
  });
}

TEST(Derive, PausedMessages) {
  RunStates({
      {"no end", [](Status& s) { s.paused = true; }, "paused", "paused", "Protection paused",
       "Sensitive data isn't masked while protection is paused."},
      {"today",
       [](Status& s) {
         s.paused = true;
         s.paused_until = At("2025-03-05T13:30:00Z");
       },
       "paused", "paused", "Protection paused",
       "Sensitive data isn't masked until 14:30, when protection turns back on by itself. Choose Resume now "
       "when "
       "you're done."},
      {"tomorrow",
       [](Status& s) {
         s.paused = true;
         s.paused_until = At("2025-03-06T13:30:00Z");
       },
       "paused", "paused", "Protection paused",
       "Sensitive data isn't masked until Mar 6, 14:30, when protection turns back on by itself. Choose "
       "Resume now "
       "when you're done."},
  });
}

TEST(Derive, CaptivePortal) {
  RunStates({
      {"blocked", [](Status& s) { s.checks[3] = C("cloud", "fail", "captive_portal"); }, "attention",
       "attention", "Sign in to this network",
       "This Wi-Fi needs you to sign in before it lets traffic through. AI apps are blocked until you do."},
      {"portal pause in the past",
       [](Status& s) {
         s.checks[3] = C("cloud", "fail", "captive_portal");
         s.portal_paused_until = kNow - 1s;
       },
       "attention", "attention", "Sign in to this network",
       "This Wi-Fi needs you to sign in before it lets traffic through. AI apps are blocked until you do."},
      {"portal pause running",
       [](Status& s) {
         s.checks[3] = C("cloud", "fail", "captive_portal");
         s.portal_paused_until = At("2025-03-05T10:05:00Z");
       },
       "attention", "attention", "Sign in to this network",
       "This Wi-Fi needs you to sign in. Until 11:05 AI apps connect directly, without masking, so you can."},
  });
  Status s = Healthy();
  s.checks[3] = C("cloud", "fail", "captive_portal");
  View v = D(s);
  ASSERT_TRUE(v.Problem);
  EXPECT_EQ(*v.Problem, (Problem{"Ambertide cloud", v.Message, "open_portal", "Open sign-in page"}));
}

TEST(Derive, CloudFailureByFailMode) {
  RunStates({
      {"closed",
       [](Status& s) {
         s.checks[3] = C("cloud", "fail", "dial");
         s.fail_mode = "closed";
       },
       "ai_paused", "paused", "AI apps paused",
       "Ambertide can't reach its cloud, so AI apps are blocked until the connection is back. Everything "
       "else "
       "works as usual."},
      {"open",
       [](Status& s) {
         s.checks[3] = C("cloud", "fail", "dial");
         s.fail_mode = "open";
       },
       "attention", "attention", "Needs attention",
       "Ambertide can't reach its cloud. AI apps work, but sensitive data isn't masked until it's back."},
  });
}

TEST(Derive, Precedence) {
  RunStates({
      {"setup wins over paused",
       [](Status& s) {
         s.setup_required = true;
         s.paused = true;
       },
       "setup", "attention", "Finish setting up",
       "Your IT team needs to finish setting up Ambertide on this device."},
      {"paused wins over a captive portal",
       [](Status& s) {
         s.paused = true;
         s.checks[3] = C("cloud", "fail", "captive_portal");
       },
       "paused", "paused", "Protection paused", "Sensitive data isn't masked while protection is paused."},
      {"a captive portal wins over a closed-mode cloud failure",
       [](Status& s) {
         s.fail_mode = "closed";
         s.checks[3] = C("cloud", "fail", "captive_portal");
       },
       "attention", "attention", "Sign in to this network",
       "This Wi-Fi needs you to sign in before it lets traffic through. AI apps are blocked until you do."},
      {"a failing check wins over a ready update",
       [](Status& s) {
         s.update_ready = "1.5.0";
         s.checks[4] = C("policy", "fail", "bad signature");
       },
       "attention", "attention", "Needs attention",
       "The latest policy from your company couldn't be applied. Ambertide keeps the last good one."},
      {"update ready", [](Status& s) { s.update_ready = "1.5.0"; }, "update", "protected", "Update ready",
       "Version 1.5.0 installs the next time Ambertide restarts. You stay protected until then."},
      {"protected", [](Status&) {}, "protected", "protected", "You're protected",
       "Sensitive data is masked before it reaches AI apps."},
      {"protected on a trusted network", [](Status& s) { s.checks[5] = C("network", "ok", "trusted"); },
       "protected", "protected", "You're protected",
       "You're on a trusted company network, which masks sensitive data before it reaches AI apps."},
      {"an info check is no problem", [](Status& s) { s.checks.push_back(C("other_clients", "info", "x")); },
       "protected", "protected", "You're protected", "Sensitive data is masked before it reaches AI apps."},
  });
}

TEST(Derive, ALaterFailWinsOverAnEarlierWarn) {
  Status s = Healthy();
  s.checks[1] = C("system_proxy", "warn", "missing");
  s.checks[4] = C("policy", "fail", "x");
  View v = D(s);
  ASSERT_TRUE(v.Problem);
  EXPECT_EQ(v.Problem->label, "Policy");
  EXPECT_EQ(v.Message, v.Problem->text);
}

TEST(Derive, FixButtons) {
  struct Case {
    Check check;
    std::string fix, fix_label;
  };
  const Case cases[] = {
      {C("certificate", "fail", "untrusted", "trust_ca"), "trust_ca", "Trust certificate"},
      {C("policy", "warn", "pending", "sync_policy"), "sync_policy", "Sync policy"},
      {C("service", "fail", "x", "restart"), "", ""},
      {C("service", "fail", "x", ""), "", ""},
  };
  for (const auto& c : cases) {
    Status s = Healthy();
    s.checks.push_back(c.check);
    View v = D(s);
    ASSERT_TRUE(v.Problem) << c.check.fix;
    EXPECT_EQ(v.Problem->fix, c.fix);
    EXPECT_EQ(v.Problem->fix_label, c.fix_label);
  }
}

TEST(Derive, ProblemTexts) {
  struct Case {
    Check check;
    std::string fail_mode;
    std::string label, text;
  };
  const Case cases[] = {
      {C("cloud", "warn", "slow"), "open", "Ambertide cloud",
       "Ambertide can't reach its cloud. AI apps work, but sensitive data isn't masked until it's back."},
      {C("cloud", "warn", "slow"), "", "Ambertide cloud", "Ambertide can't reach its cloud."},
      {C("policy", "warn", "pending"), "open", "Policy",
       "Your company's policy hasn't reached this device yet."},
      {C("policy", "fail", "x"), "open", "Policy",
       "The latest policy from your company couldn't be applied. Ambertide keeps the last good one."},
      {C("certificate", "warn", "expiring"), "open", "Company certificate",
       "Your company certificate expires soon. Your IT team will replace it."},
      {C("certificate", "fail", "untrusted", "trust_ca"), "open", "Company certificate",
       "Your company certificate isn't trusted on this device yet, so AI apps may not load. Choose Trust "
       "certificate."},
      {C("certificate", "fail", "untrusted"), "open", "Company certificate",
       "Your company certificate isn't trusted on this device, so AI apps may not load. Contact your IT "
       "team."},
      {C("system_proxy", "fail", "off"), "open", "AI traffic routing",
       "This device isn't routing AI traffic through Ambertide. Contact your IT team."},
      {C("system_proxy", "warn", "missing"), "open", "AI traffic routing",
       "AI traffic routing was changed on this device. Ambertide is putting it back."},
      {C("developer_tools", "warn", "env_failed"), "open", "Developer tools",
       "Ambertide couldn't set up command-line tools and SDKs on this device. Browsers and desktop apps are "
       "protected. Contact your IT team."},
      {C("network", "warn", "unverified"), "open", "Network", "Network needs attention."},
      {C("disk_space", "warn", "low"), "open", "disk space", "disk space needs attention."},
  };
  for (const auto& c : cases) {
    Status s = Healthy();
    s.fail_mode = c.fail_mode;
    s.checks.push_back(c.check);
    View v = D(s);
    ASSERT_TRUE(v.Problem) << c.check.id;
    EXPECT_EQ(v.Problem->label, c.label);
    EXPECT_EQ(v.Problem->text, c.text);
    EXPECT_EQ(v.State, "attention");
  }
}

TEST(Derive, CheckTexts) {
  struct Case {
    Check check;
    std::string want;
  };
  auto since = [](Check c, SystemTime t) {
    c.since = t;
    return c;
  };
  Check trusted_net = C("network", "ok", "trusted");
  trusted_net.network = "HQ-Wifi";
  const Case cases[] = {
      {C("cloud", "ok", "via_network"), "Through your company network"},
      {C("cloud", "ok", "fp.example:443"), "Connected · fp.example:443"},
      {C("cloud", "fail", "captive_portal"), "Waiting for you to sign in to this Wi-Fi"},
      {C("cloud", "fail", "dial tcp"), "Unreachable"},
      {C("policy", "ok", "not_managed"), "Not managed"},
      {C("policy", "warn", "pending"), "Not synced yet"},
      {C("policy", "fail", "x"), "Couldn't apply the latest"},
      {since(C("policy", "ok", "v12"), kNow - 5min), "v12 · synced 5 min ago"},
      {C("policy", "ok", "v12"), "v12"},
      {C("network", "warn", "no_ca"), "Not verified as a company network"},
      {C("network", "warn", "unverified"), "Not verified as a company network"},
      {trusted_net, "Trusted company network · HQ-Wifi"},
      {C("network", "ok", ""), "Protected by Ambertide on this network"},
      {since(C("service", "ok"), At("2025-03-05T08:07:00Z")), "Running since 09:07"},
      {since(C("service", "ok"), At("2025-03-04T08:07:00Z")), "Running since Mar 4, 09:07"},
      {C("service", "ok"), "Running"},
      {C("certificate", "ok", "none"), "Not needed"},
      {C("certificate", "warn", "unknown"), "Couldn't be checked"},
      {C("certificate", "fail", "untrusted"), "Not trusted"},
      {since(C("certificate", "warn", "expiring"), At("2025-03-06T23:30:00Z")), "Expires 2025-03-07"},
      {since(C("certificate", "ok", "trusted"), At("2026-01-01T00:00:00Z")), "Trusted · expires 2026-01-01"},
      {C("certificate", "warn", "expiring"), "Trusted"},
      {C("certificate", "ok", "trusted"), "Trusted"},
      {C("certificate", "ok", "odd"), "odd"},
      {C("system_proxy", "fail", "off"), "Not set on this device"},
      {C("system_proxy", "ok", "applied"), "On"},
      {C("system_proxy", "warn", "missing"), "Being repaired"},
      {C("system_proxy", "warn", "pac changed"), "pac changed"},
      {C("developer_tools", "warn", "env_failed"), "On · couldn't set up command-line tools"},
      {C("developer_tools", "ok", "applied"), "On · command-line tools and SDKs go through Ambertide"},
      {C("other_clients", "info", "Zscaler"), "Zscaler"},
      {C("mystery", "ok", "some detail"), "some detail"},
  };
  for (const auto& c : cases) {
    Status s = Healthy();
    s.checks = {c.check};
    View v = D(s);
    ASSERT_EQ(v.Checks.size(), 1u);
    EXPECT_EQ(v.Checks[0].text, c.want) << c.check.id << "/" << c.check.detail;
    EXPECT_EQ(v.Checks[0].state, c.check.state);
    EXPECT_EQ(v.Checks[0].id, c.check.id);
  }
}

TEST(Derive, ChecksKeepTheirOrderAndLabels) {
  Status s = Healthy();
  s.checks.push_back(C("other_clients", "info", "x"));
  s.checks.push_back(C("some_new_check", "ok", "y"));
  s.language = "de";
  View v = D(s);
  std::vector<std::string> labels;
  for (const auto& c : v.Checks) labels.push_back(c.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Ambertide-Dienst", "Weiterleitung des KI-Datenverkehrs",
                                              "Firmenzertifikat", "Ambertide-Cloud", "Richtlinie", "Netzwerk",
                                              "Andere Netzwerk-Clients", "some new check"}));
}

TEST(Derive, ARepeatedCheckIdTheLaterWins) {
  Status s = Healthy();
  s.checks[3] = C("cloud", "fail", "captive_portal");
  s.checks.push_back(C("cloud", "ok", "fp.example:443"));
  View v = D(s);
  EXPECT_EQ(v.State, "attention");  // the earlier failing cloud check is still the first problem
  EXPECT_EQ(v.Title, "Needs attention");
  EXPECT_EQ(v.Checks.size(), 7u);
}

TEST(Derive, NoCloudCheckReadsAsAnEmptyOne) {
  Status s = Healthy();
  s.fail_mode = "closed";
  s.checks = {C("service", "ok")};
  EXPECT_EQ(D(s).State, "protected");
}

TEST(Derive, TranslatedIntoTheViewLanguage) {
  Status s = Healthy();
  s.language = "de";
  s.paused = true;
  s.paused_until = At("2025-03-06T13:30:00Z");
  View v = D(s);
  EXPECT_EQ(v.Title, "Schutz pausiert");
  EXPECT_EQ(
      v.Message,
      "Bis 6.3., 14:30 werden sensible Daten nicht maskiert; dann schaltet sich der Schutz von selbst wieder "
      "ein. Wählen Sie „Jetzt fortsetzen“, wenn Sie fertig sind.");
}

TEST(Clock, SameDayOrTheCatalogueLayout) {
  SystemTime later = At("2025-03-06T08:07:00Z");
  EXPECT_EQ(Clock(At("2025-03-05T13:30:00Z"), kNow, kZone, "en"), "14:30");
  EXPECT_EQ(Clock(later, kNow, kZone, "en"), "Mar 6, 09:07");
  EXPECT_EQ(Clock(later, kNow, kZone, "de"), "6.3., 09:07");
  EXPECT_EQ(Clock(later, kNow, kZone, "fr"), "06/03, 09:07");
  EXPECT_EQ(Clock(later, kNow, kZone, "sq"), "06.03., 09:07");
  // 23:30 UTC on March 5 is already March 6 at UTC+1: another day there.
  EXPECT_EQ(Clock(At("2025-03-05T23:30:00Z"), kNow, kZone, "en"), "Mar 6, 00:30");
  EXPECT_EQ(Clock(At("2025-03-05T23:30:00Z"), kNow, UTC(), "en"), "23:30");
  // Same day and month a year later is another day.
  EXPECT_EQ(Clock(At("2026-03-05T10:00:00Z"), kNow, kZone, "en"), "Mar 5, 11:00");
}

TEST(FormatLayout, ReferenceNotation) {
  SystemTime t = At("2025-12-09T07:05:00Z");
  EXPECT_EQ(FormatLayout("Jan 2, 15:04", t, UTC()), "Dec 9, 07:05");
  EXPECT_EQ(FormatLayout("02.01. 15h04", t, UTC()), "09.12. 07h05");
  EXPECT_EQ(FormatLayout("2/1", t, UTC()), "9/12");
  EXPECT_EQ(FormatLayout("", t, UTC()), "");
  EXPECT_EQ(FormatLayout("no digits", t, UTC()), "no digits");
}

TEST(Ago, Table) {
  struct Case {
    std::chrono::seconds d;
    std::string want;
  };
  const Case cases[] = {
      {-30s, "just now"}, {0s, "just now"},   {59s, "just now"},
      {60s, "1 min ago"}, {90s, "1 min ago"}, {59min + 59s, "59 min ago"},
      {1h, "1 h ago"},    {61min, "1 h ago"}, {23h + 59min, "23 h ago"},
      {24h, "1 d ago"},   {71h, "2 d ago"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ago(kNow - c.d, kNow, "en"), c.want) << c.d.count();
  }
  EXPECT_EQ(Ago(kNow - 3h, kNow, "de"), "vor 3 Std.");
  EXPECT_EQ(Ago(kNow - 3min, kNow, "fr"), "il y a 3 min");
}

TEST(EncodeView, KeysInOrderAndEmptyOnesLeftOut) {
  View v;
  v.State = "attention";
  v.Icon = "attention";
  v.Title = "Needs attention";
  v.Message = "m";
  v.Problem = Problem{"Policy", "t", "", ""};
  v.Checks = {CheckView{"policy", "Policy", "fail", "x"}};
  v.Lang = "en";
  v.CanSync = true;
  EXPECT_EQ(
      EncodeView(v),
      R"({"state":"attention","icon":"attention","title":"Needs attention","message":"m",)"
      R"("problem":{"label":"Policy","text":"t"},"checks":[{"id":"policy","label":"Policy","state":"fail",)"
      R"("text":"x"}],"managed":false,"can_sync":true,"can_update":false,"can_sign_in":false,)"
      R"("can_sign_out":false,"can_pause":false,"can_resume":false,"can_report":false,"lang":"en"})");
}

TEST(EncodeView, EveryMember) {
  Status s = Healthy();
  s.user = "ana";
  s.support_contact = "it@example.com";
  s.org_name = "Acme";
  s.help_url = "https://help.example";
  s.checks.push_back(C("certificate", "fail", "untrusted", "trust_ca"));
  auto doc = json::Parse(EncodeView(D(s)));
  ASSERT_TRUE(doc.has_value());
  const auto& o = doc->as_object();
  std::vector<std::string> keys;
  for (const auto& m : o) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"state",      "icon",        "title",      "message",
                                            "problem",    "checks",      "version",    "version_text",
                                            "managed",    "hostname",    "server",     "can_sync",
                                            "can_update", "can_sign_in", "user",       "can_sign_out",
                                            "can_pause",  "can_resume",  "can_report", "support_contact",
                                            "lang",       "org_name",    "help_url"}));
  EXPECT_EQ(o.at("problem").as_object().at("fix_label").as_string(), "Trust certificate");
}

std::vector<std::string>* g_misses = nullptr;
void RecordMiss(std::string_view lang, std::string_view text) {
  g_misses->push_back(std::string(lang) + ": " + std::string(text));
}

// Every text a view shows has an entry in every catalogue.
TEST(Derive, EveryTextIsInEveryCatalogue) {
  std::vector<std::function<void(Status&)>> edits = {
      [](Status&) {},
      [](Status& s) { s.setup_required = true; },
      [](Status& s) {
        s.setup_required = true;
        s.sign_in = localapi::SignIn{};
      },
      [](Status& s) {
        s.setup_required = true;
        s.blocked_until_setup = true;
      },
      [](Status& s) {
        s.setup_required = true;
        s.blocked_until_setup = true;
        s.sign_in = localapi::SignIn{};
      },
      [](Status& s) { s.sign_in_required = true; },
      [](Status& s) {
        s.sign_in_required = true;
        s.sign_in = localapi::SignIn{};
      },
      [](Status& s) { s.paused = true; },
      [](Status& s) {
        s.paused = true;
        s.paused_until = kNow + 1h;
      },
      [](Status& s) {
        s.paused = true;
        s.paused_until = kNow + 48h;
      },
      [](Status& s) { s.checks[3] = C("cloud", "fail", "captive_portal"); },
      [](Status& s) {
        s.checks[3] = C("cloud", "fail", "captive_portal");
        s.portal_paused_until = kNow + 1min;
      },
      [](Status& s) {
        s.checks[3] = C("cloud", "fail", "x");
        s.fail_mode = "closed";
      },
      [](Status& s) { s.checks[3] = C("cloud", "fail", "x"); },
      [](Status& s) {
        s.checks[3] = C("cloud", "warn", "x");
        s.fail_mode = "";
      },
      [](Status& s) { s.checks[3] = C("cloud", "ok", "via_network"); },
      [](Status& s) { s.checks[4] = C("policy", "warn", "pending", "sync_policy"); },
      [](Status& s) { s.checks[4] = C("policy", "fail", "x"); },
      [](Status& s) { s.checks[4] = C("policy", "ok", "not_managed"); },
      [](Status& s) {
        s.checks[4] = C("policy", "ok", "v1");
        s.checks[4].since = kNow - 30s;
      },
      [](Status& s) {
        s.checks[4] = C("policy", "ok", "v1");
        s.checks[4].since = kNow - 30min;
      },
      [](Status& s) {
        s.checks[4] = C("policy", "ok", "v1");
        s.checks[4].since = kNow - 3h;
      },
      [](Status& s) {
        s.checks[4] = C("policy", "ok", "v1");
        s.checks[4].since = kNow - 72h;
      },
      [](Status& s) {
        s.checks[2] = C("certificate", "warn", "expiring");
        s.checks[2].since = kNow + 72h;
      },
      [](Status& s) {
        s.checks[2] = C("certificate", "ok", "trusted");
        s.checks[2].since = kNow + 720h;
      },
      [](Status& s) { s.checks[2] = C("certificate", "fail", "untrusted", "trust_ca"); },
      [](Status& s) { s.checks[2] = C("certificate", "fail", "untrusted"); },
      [](Status& s) { s.checks[2] = C("certificate", "ok", "none"); },
      [](Status& s) { s.checks[2] = C("certificate", "warn", "unknown"); },
      [](Status& s) { s.checks[1] = C("system_proxy", "fail", "off"); },
      [](Status& s) { s.checks[1] = C("system_proxy", "warn", "missing"); },
      [](Status& s) { s.checks[5] = C("network", "ok", "trusted"); },
      [](Status& s) { s.checks[5] = C("network", "warn", "no_ca"); },
      [](Status& s) { s.checks[0].since = kNow - 1h; },
      [](Status& s) { s.checks.push_back(C("developer_tools", "warn", "env_failed")); },
      [](Status& s) { s.checks.push_back(C("developer_tools", "ok", "applied")); },
      [](Status& s) { s.checks.push_back(C("other_clients", "warn", "x")); },
      [](Status& s) { s.update_ready = "2.0"; },
      [](Status& s) { s.update_checked = kNow; },
  };
  std::vector<std::string> misses;
  g_misses = &misses;
  i18n::SetMissHook(&RecordMiss);
  for (std::string lang : {"de", "fr", "sq"}) {
    for (const auto& edit : edits) {
      Status s = Healthy();
      s.language = lang;
      edit(s);
      D(s);
    }
    Derive(nullptr, nullptr, kNow, kZone, lang);
  }
  i18n::SetMissHook(nullptr);
  g_misses = nullptr;
  EXPECT_TRUE(misses.empty()) << ::testing::PrintToString(misses);
}

}  // namespace
}  // namespace ambertide::tray::view
