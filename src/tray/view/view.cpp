#include "tray/view/view.h"

#include <array>
#include <cstdio>
#include <map>
#include <utility>

#include "tray/i18n/i18n.h"

namespace ambertide::tray::view {

namespace {

using std::chrono::duration_cast;
using std::chrono::floor;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

using i18n::T;

struct LabelEntry {
  std::string_view id;
  std::string_view label;
};
constexpr std::array<LabelEntry, 8> kCheckLabels{{
    {"service", "Ambertide service"},
    {"system_proxy", "AI traffic routing"},
    {"certificate", "Company certificate"},
    {"cloud", "Ambertide cloud"},
    {"policy", "Policy"},
    {"network", "Network"},
    {"developer_tools", "Developer tools"},
    {"other_clients", "Other network clients"},
}};

constexpr std::array<LabelEntry, 3> kFixLabels{{
    {"sync_policy", "Sync policy"},
    {"trust_ca", "Trust certificate"},
    {"open_portal", "Open sign-in page"},
}};

std::string_view FixLabelKey(std::string_view fix) {
  for (const auto& e : kFixLabels) {
    if (e.id == fix) return e.label;
  }
  return {};
}

// A civil time in the display zone.
struct Civil {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  int hour = 0;
  int minute = 0;
};

Civil ToCivil(SystemTime t, const Zone& loc) {
  seconds offset = loc ? loc(t) : seconds(0);
  auto local = floor<seconds>(t) + offset;
  auto day = floor<std::chrono::days>(local);
  std::chrono::year_month_day ymd(day);
  std::chrono::hh_mm_ss hms(local - day);
  return Civil{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
               static_cast<int>(hms.minutes().count())};
}

std::string Two(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

std::string DateOf(SystemTime t, const Zone& loc) {
  Civil c = ToCivil(t, loc);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", c.year, c.month, c.day);
  return buf;
}

const localapi::Check kNoCheck{};

std::string CheckText(const localapi::Check& c, SystemTime now, const Zone& loc, std::string_view lang) {
  const std::string& id = c.id;
  const std::string& detail = c.detail;
  if (id == "cloud") {
    if (detail == "via_network") return T(lang, "Through your company network");
    if (c.state == "ok") return T(lang, "Connected · {0}", detail);
    if (detail == "captive_portal") return T(lang, "Waiting for you to sign in to this Wi-Fi");
    return T(lang, "Unreachable");
  }
  if (id == "policy") {
    if (detail == "not_managed") return T(lang, "Not managed");
    if (detail == "pending") return T(lang, "Not synced yet");
    if (c.state == "fail") return T(lang, "Couldn't apply the latest");
    if (c.since) return T(lang, "{0} · synced {1}", detail, Ago(*c.since, now, lang));
    return detail;
  }
  if (id == "network") {
    if (detail == "no_ca" || detail == "unverified") return T(lang, "Not verified as a company network");
    if (detail == "trusted") return T(lang, "Trusted company network · {0}", c.network);
    return T(lang, "Protected by Ambertide on this network");
  }
  if (id == "service") {
    if (c.since) return T(lang, "Running since {0}", Clock(*c.since, now, loc, lang));
    return T(lang, "Running");
  }
  if (id == "certificate") {
    if (detail == "none") return T(lang, "Not needed");
    if (detail == "unknown") return T(lang, "Couldn't be checked");
    if (detail == "untrusted") return T(lang, "Not trusted");
    if (detail == "expiring" && c.since) return T(lang, "Expires {0}", DateOf(*c.since, loc));
    if (detail == "trusted" && c.since) return T(lang, "Trusted · expires {0}", DateOf(*c.since, loc));
    if (detail == "trusted" || detail == "expiring") return T(lang, "Trusted");
    return detail;
  }
  if (id == "system_proxy") {
    if (detail == "off") return T(lang, "Not set on this device");
    if (detail == "applied") return T(lang, "On");
    if (detail == "missing") return T(lang, "Being repaired");
    return detail;
  }
  if (id == "developer_tools") {
    if (detail == "env_failed") return T(lang, "On · couldn't set up command-line tools");
    return T(lang, "On · command-line tools and SDKs go through Ambertide");
  }
  return detail;
}

std::string ProblemText(const localapi::Check& c, const localapi::Status& s, std::string_view lang) {
  const std::string& id = c.id;
  if (id == "cloud") {
    if (s.fail_mode == "open") {
      return T(
          lang,
          "Ambertide can't reach its cloud. AI apps work, but sensitive data isn't masked until it's back.");
    }
    return T(lang, "Ambertide can't reach its cloud.");
  }
  if (id == "policy") {
    if (c.detail == "pending") return T(lang, "Your company's policy hasn't reached this device yet.");
    return T(lang,
             "The latest policy from your company couldn't be applied. Ambertide keeps the last good one.");
  }
  if (id == "certificate") {
    if (c.detail == "expiring")
      return T(lang, "Your company certificate expires soon. Your IT team will replace it.");
    if (c.fix == "trust_ca") {
      return T(
          lang,
          "Your company certificate isn't trusted on this device yet, so AI apps may not load. Choose Trust "
          "certificate.");
    }
    return T(
        lang,
        "Your company certificate isn't trusted on this device, so AI apps may not load. Contact your IT "
        "team.");
  }
  if (id == "system_proxy") {
    if (c.detail == "off")
      return T(lang, "This device isn't routing AI traffic through Ambertide. Contact your IT team.");
    return T(lang, "AI traffic routing was changed on this device. Ambertide is putting it back.");
  }
  if (id == "developer_tools") {
    return T(
        lang,
        "Ambertide couldn't set up command-line tools and SDKs on this device. Browsers and desktop apps are "
        "protected. Contact your IT team.");
  }
  return T(lang, "{0} needs attention.", CheckLabel(id, lang));
}

// The first failing check, else the first warning one.
std::optional<Problem> FindProblem(const localapi::Status& s, std::string_view lang) {
  const localapi::Check* found = nullptr;
  for (std::string_view state : {"fail", "warn"}) {
    for (const auto& c : s.checks) {
      if (c.state == state) {
        found = &c;
        break;
      }
    }
    if (found != nullptr) break;
  }
  if (found == nullptr) return std::nullopt;
  Problem p;
  p.label = CheckLabel(found->id, lang);
  p.text = ProblemText(*found, s, lang);
  if (std::string_view key = FixLabelKey(found->fix); !key.empty()) {
    p.fix = found->fix;
    p.fix_label = T(lang, key);
  }
  return p;
}

View OffView(std::string_view lang) {
  View v;
  v.State = "off";
  v.Icon = "off";
  v.Title = T(lang, "Protection is off");
  v.Message =
      T(lang,
        "The Ambertide service isn't running on this device. Restart your computer, or contact your IT "
        "team if this stays.");
  v.Lang = std::string(lang);
  v.Checks.push_back(CheckView{"service", CheckLabel("service", lang), "fail", T(lang, "Not running")});
  return v;
}

void Set(View& v, std::string_view state, std::string_view icon, std::string title, std::string message) {
  v.State = std::string(state);
  v.Icon = std::string(icon);
  v.Title = std::move(title);
  v.Message = std::move(message);
}

}  // namespace

Zone FixedZone(std::chrono::seconds offset) {
  return [offset](SystemTime) { return offset; };
}

std::string CheckLabel(std::string_view id, std::string_view lang) {
  for (const auto& e : kCheckLabels) {
    if (e.id == id) return T(lang, e.label);
  }
  std::string label(id);
  for (char& ch : label) {
    if (ch == '_') ch = ' ';
  }
  return label;
}

std::string Ago(SystemTime t, SystemTime now, std::string_view lang) {
  auto d = now - t;
  if (d < minutes(1)) return T(lang, "just now");
  if (d < hours(1)) return T(lang, "{0} min ago", floor<minutes>(d).count());
  if (d >= hours(24)) return T(lang, "{0} d ago", floor<std::chrono::days>(d).count());
  return T(lang, "{0} h ago", floor<hours>(d).count());
}

std::string FormatLayout(std::string_view layout, SystemTime t, const Zone& loc) {
  static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  Civil c = ToCivil(t, loc);
  std::string out;
  size_t i = 0;
  while (i < layout.size()) {
    std::string_view rest = layout.substr(i);
    if (rest.starts_with("Jan")) {
      out += kMonths[(c.month - 1) % 12];
      i += 3;
    } else if (rest.starts_with("01")) {
      out += Two(static_cast<int>(c.month));
      i += 2;
    } else if (rest.starts_with("02")) {
      out += Two(static_cast<int>(c.day));
      i += 2;
    } else if (rest.starts_with("04")) {
      out += Two(c.minute);
      i += 2;
    } else if (rest.starts_with("15")) {
      out += Two(c.hour);
      i += 2;
    } else if (rest[0] == '1') {
      out += std::to_string(c.month);
      i += 1;
    } else if (rest[0] == '2') {
      out += std::to_string(c.day);
      i += 1;
    } else {
      out += rest[0];
      i += 1;
    }
  }
  return out;
}

std::string Clock(SystemTime t, SystemTime now, const Zone& loc, std::string_view lang) {
  Civil a = ToCivil(t, loc);
  Civil b = ToCivil(now, loc);
  if (a.year == b.year && a.month == b.month && a.day == b.day) return Two(a.hour) + ":" + Two(a.minute);
  return FormatLayout(i18n::Translate(lang, "Jan 2, 15:04"), t, loc);
}

View Derive(const localapi::Status* status, const Error* err, SystemTime now, const Zone& loc,
            std::string_view os_lang) {
  std::string os = os_lang.empty() ? i18n::OS() : std::string(os_lang);
  if (err != nullptr || status == nullptr) return OffView(os);
  const localapi::Status& s = *status;

  View v;
  v.Lang = i18n::IsTrayLanguage(s.language) ? s.language : os;
  const std::string& lang = v.Lang;
  v.OrgName = s.org_name;
  v.HelpURL = s.help_url;
  v.Version = s.version;
  v.Managed = s.managed;
  v.Hostname = s.hostname;
  v.Server = s.server;
  v.SupportContact = s.support_contact;
  v.User = s.user;

  v.CanSync = s.managed;
  v.CanUpdate = s.updates;
  v.CanReport = s.report_issue;
  v.CanSignOut = s.managed && !s.user.empty();
  v.CanPause = s.can_pause && !s.paused;
  v.CanResume = s.paused;
  v.CanSignIn = s.managed && s.user.empty() && s.sign_in.has_value();

  // A status without a version has no version line at all rather than a bare "Agent".
  if (!s.version.empty()) {
    if (!s.update_ready.empty()) {
      v.VersionText = T(lang, "Agent {0} · Update ready", s.version);
    } else if (s.updates && s.update_checked && !s.update_error) {
      v.VersionText = T(lang, "Agent {0} · Up to date", s.version);
    } else {
      v.VersionText = T(lang, "Agent {0}", s.version);
    }
  }

  std::map<std::string_view, const localapi::Check*> by_id;
  for (const auto& c : s.checks) {
    v.Checks.push_back(CheckView{c.id, CheckLabel(c.id, lang), c.state, CheckText(c, now, loc, lang)});
    by_id[c.id] = &c;  // a repeated id: the later check wins
  }
  auto check = [&](std::string_view id) -> const localapi::Check& {
    auto it = by_id.find(id);
    return it == by_id.end() ? kNoCheck : *it->second;
  };
  const localapi::Check& cloud = check("cloud");

  if (s.setup_required) {
    v.CanSignIn = s.sign_in.has_value();
    std::string message = T(lang, "Sign in with your work account to turn on protection.");
    if (s.blocked_until_setup) {
      message =
          s.sign_in
              ? T(lang, "AI apps are blocked until you sign in with your work account.")
              : T(lang,
                  "AI apps are blocked until your IT team finishes setting up Ambertide on this device.");
    } else if (!s.sign_in) {
      message = T(lang, "Your IT team needs to finish setting up Ambertide on this device.");
    }
    Set(v, "setup", "attention", T(lang, "Finish setting up"), std::move(message));
    return v;
  }
  if (s.sign_in_required) {
    Set(v, "setup", "attention", T(lang, "Sign in to use AI apps"),
        v.CanSignIn
            ? T(lang,
                "Your organization asks you to sign in with your work account. AI apps are blocked until "
                "you do.")
            : T(lang,
                "AI apps are blocked until you sign in, and signing in isn't set up on this device. "
                "Contact your IT team."));
    return v;
  }
  if (s.paused) {
    Set(v, "paused", "paused", T(lang, "Protection paused"),
        s.paused_until
            ? T(lang,
                "Sensitive data isn't masked until {0}, when protection turns back on by itself. Choose "
                "Resume now when you're done.",
                Clock(*s.paused_until, now, loc, lang))
            : T(lang, "Sensitive data isn't masked while protection is paused."));
    return v;
  }
  if (cloud.detail == "captive_portal") {
    std::string message = s.portal_paused_until && *s.portal_paused_until > now
                              ? T(lang,
                                  "This Wi-Fi needs you to sign in. Until {0} AI apps connect directly, "
                                  "without masking, so you can.",
                                  Clock(*s.portal_paused_until, now, loc, lang))
                              : T(lang,
                                  "This Wi-Fi needs you to sign in before it lets traffic through. AI apps "
                                  "are blocked until you do.");
    v.Problem = Problem{CheckLabel("cloud", lang), message, "open_portal", T(lang, "Open sign-in page")};
    Set(v, "attention", "attention", T(lang, "Sign in to this network"), std::move(message));
    return v;
  }
  if (cloud.state == "fail" && s.fail_mode == "closed") {
    Set(v, "ai_paused", "paused", T(lang, "AI apps paused"),
        T(lang,
          "Ambertide can't reach its cloud, so AI apps are blocked until the connection is back. Everything "
          "else "
          "works as usual."));
    return v;
  }
  if (auto problem = FindProblem(s, lang)) {
    Set(v, "attention", "attention", T(lang, "Needs attention"), problem->text);
    v.Problem = std::move(problem);
    return v;
  }
  if (!s.update_ready.empty()) {
    Set(v, "update", "protected", T(lang, "Update ready"),
        T(lang, "Version {0} installs the next time Ambertide restarts. You stay protected until then.",
          s.update_ready));
    return v;
  }
  Set(v, "protected", "protected", T(lang, "You're protected"),
      check("network").detail == "trusted"
          ? T(lang,
              "You're on a trusted company network, which masks sensitive data before it reaches AI apps.")
          : T(lang, "Sensitive data is masked before it reaches AI apps."));
  return v;
}

View Derive(const Result<localapi::Status>& status, SystemTime now, const Zone& loc,
            std::string_view os_lang) {
  if (!status) return Derive(nullptr, &status.error(), now, loc, os_lang);
  return Derive(&*status, nullptr, now, loc, os_lang);
}

void WriteView(json::Writer& w, const View& v) {
  auto opt = [&](std::string_view key, const std::string& value) {
    if (!value.empty()) w.Key(key).String(value);
  };
  w.BeginObject();
  w.Key("state").String(v.State);
  w.Key("icon").String(v.Icon);
  w.Key("title").String(v.Title);
  w.Key("message").String(v.Message);
  if (v.Problem) {
    w.Key("problem").BeginObject();
    w.Key("label").String(v.Problem->label);
    w.Key("text").String(v.Problem->text);
    opt("fix", v.Problem->fix);
    opt("fix_label", v.Problem->fix_label);
    w.EndObject();
  }
  w.Key("checks").BeginArray();
  for (const auto& c : v.Checks) {
    w.BeginObject();
    w.Key("id").String(c.id).Key("label").String(c.label).Key("state").String(c.state).Key("text").String(
        c.text);
    w.EndObject();
  }
  w.EndArray();
  opt("version", v.Version);
  opt("version_text", v.VersionText);
  w.Key("managed").Bool(v.Managed);
  opt("hostname", v.Hostname);
  opt("server", v.Server);
  w.Key("can_sync").Bool(v.CanSync);
  w.Key("can_update").Bool(v.CanUpdate);
  w.Key("can_sign_in").Bool(v.CanSignIn);
  opt("user", v.User);
  w.Key("can_sign_out").Bool(v.CanSignOut);
  w.Key("can_pause").Bool(v.CanPause);
  w.Key("can_resume").Bool(v.CanResume);
  w.Key("can_report").Bool(v.CanReport);
  opt("support_contact", v.SupportContact);
  w.Key("lang").String(v.Lang);
  opt("org_name", v.OrgName);
  opt("help_url", v.HelpURL);
  w.EndObject();
}

std::string EncodeView(const View& v) {
  json::Writer w;
  WriteView(w, v);
  return w.Take();
}

}  // namespace ambertide::tray::view
