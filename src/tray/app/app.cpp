#include "tray/app/app.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>

#include "base/base64.h"
#include "base/json_read.h"
#include "base/strings.h"
#include "localapi/client.h"
#include "localapi/records_json.h"
#include "notice/catalogue.h"
#include "notice/messages.h"
#include "tray/i18n/i18n.h"
#include "tray/notify/catalogue_renderer.h"

namespace ambertide::tray::app {
namespace {

constexpr std::string_view kNotRunning = "The Ambertide service isn't running.";
constexpr std::string_view kRateLimited = "Just done - try again in a few seconds.";
constexpr std::string_view kTriedRecently = "Just tried - wait a moment, then try again.";
constexpr std::string_view kNotManaged = "This device isn't managed by a Ambertide server.";
constexpr std::string_view kNoOneToSend =
    "This device isn't managed by a Ambertide server, so there's no one to send it to.";
constexpr size_t kMaxDescription = 4000;
constexpr size_t kMaxComment = 500;

// The first max code points of valid UTF-8 text (invalid text is cut by bytes at a sequence start).
std::string FirstCodePoints(std::string_view s, size_t max) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == max) return std::string(s.substr(0, i));
      ++count;
    }
  }
  return std::string(s);
}

struct CivilTime {
  int year;
  unsigned month, day;
  int hour, minute, second;
  std::chrono::seconds offset;
};

CivilTime ToCivil(SystemTime t, const view::Zone& loc) {
  using namespace std::chrono;
  seconds offset = loc ? loc(t) : seconds(0);
  auto local = floor<seconds>(t) + offset;
  auto day = floor<days>(local);
  year_month_day ymd(day);
  hh_mm_ss hms(local - day);
  return CivilTime{static_cast<int>(ymd.year()),
                   static_cast<unsigned>(ymd.month()),
                   static_cast<unsigned>(ymd.day()),
                   static_cast<int>(hms.hours().count()),
                   static_cast<int>(hms.minutes().count()),
                   static_cast<int>(hms.seconds().count()),
                   offset};
}

std::optional<int64_t> ParseDecimal(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// ---- Reply ----

bool Reply::empty() const {
  return !View && Activity.empty() && Note.empty() && Covered.empty() && Message.empty() && !Report &&
         SignIn.empty() && !Notice && Warn.empty() && WarnAnswer.empty() && !Feedback;
}

void WriteReply(json::Writer& w, const Reply& r) {
  w.BeginObject();
  if (r.View) {
    w.Key("view");
    view::WriteView(w, *r.View);
  }
  if (!r.Activity.empty()) w.Key("activity").Raw(r.Activity);
  if (!r.Note.empty()) w.Key("note").String(r.Note);
  if (!r.Covered.empty()) {
    w.Key("covered").BeginArray();
    for (const auto& c : r.Covered)
      w.BeginObject().Key("name").String(c.name).Key("kind").String(c.kind).EndObject();
    w.EndArray();
  }
  if (!r.Message.empty()) w.Key("message").String(r.Message);
  if (r.Report) {
    w.Key("report").BeginObject();
    if (!r.Report->reference.empty()) w.Key("reference").String(r.Report->reference);
    w.Key("queued").Bool(r.Report->queued);
    if (!r.Report->support_contact.empty()) w.Key("support_contact").String(r.Report->support_contact);
    if (!r.Report->error.empty()) w.Key("error").String(r.Report->error);
    w.EndObject();
  }
  if (!r.SignIn.empty()) w.Key("sign_in").Raw(r.SignIn);
  if (r.Notice) {
    const NoticeView& n = *r.Notice;
    w.Key("notice").BeginObject();
    if (!n.title.empty()) w.Key("title").String(n.title);
    if (!n.message.empty()) w.Key("message").String(n.message);
    if (!n.categories.empty()) {
      w.Key("categories").BeginArray();
      for (const auto& c : n.categories) w.String(c);
      w.EndArray();
    }
    w.Key("policy_link").Bool(n.policy_link);
    if (!n.support_contact.empty()) w.Key("support_contact").String(n.support_contact);
    w.Key("can_report").Bool(n.can_report);
    if (n.gone) w.Key("gone").Bool(true);
    if (!n.rules.empty()) {
      w.Key("rules").BeginArray();
      for (const auto& rc : n.rules)
        w.BeginObject().Key("key").String(rc.key).Key("label").String(rc.label).EndObject();
      w.EndArray();
    }
    w.EndObject();
  }
  if (!r.Warn.empty()) w.Key("warn").Raw(r.Warn);
  if (!r.WarnAnswer.empty()) w.Key("warn_answer").Raw(r.WarnAnswer);
  if (r.Feedback) {
    w.Key("feedback").BeginObject().Key("sent").Bool(r.Feedback->sent);
    if (!r.Feedback->error.empty()) w.Key("error").String(r.Feedback->error);
    w.EndObject();
  }
  w.EndObject();
}

std::string EncodeReply(const Reply& r) {
  json::Writer w;
  WriteReply(w, r);
  return w.Take();
}

// ---- helpers ----

std::string StartOfDay(SystemTime t, const view::Zone& loc) {
  CivilTime c = ToCivil(t, loc);
  int64_t off = c.offset.count();
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT00:00:00%c%02d:%02d", c.year, c.month, c.day, sign,
                static_cast<int>(off / 3600), static_cast<int>(off % 3600 / 60));
  return buf;
}

std::string DiagnosticsFileName(SystemTime t, const view::Zone& loc) {
  CivilTime c = ToCivil(t, loc);
  char buf[64];
  std::snprintf(buf, sizeof buf, "ambertide-diagnostics-%04d%02u%02u-%02d%02d%02d.zip", c.year, c.month,
                c.day, c.hour, c.minute, c.second);
  return buf;
}

std::string CoveredKind(std::string_view host) {
  std::string h = ToLowerAscii(host);
  std::string google = "." + std::string(kGoogleAPIDomain);
  if (h.starts_with("api.") || (h.size() > google.size() && h.ends_with(google))) return "api";
  return "app";
}

std::string_view PauseMessage(std::string_view code) {
  if (code == "pause_not_allowed") return "Your organization doesn't allow pausing protection.";
  if (code == "invalid_code") return "That code wasn't accepted. Check it and try again.";
  if (code == "locked") return "Too many wrong codes. Wait a few minutes, then try again.";
  if (code == "bad_request") return "Enter the code from your IT team and why you're pausing.";
  if (code == "rate_limited") return kTriedRecently;
  if (code == "not_managed") return "Pausing isn't set up on this device. Contact your IT team.";
  return {};
}

// ---- App ----

bool App::Called::refused() const { return !answer && localapi::IsCallError(answer.error()); }
std::string App::Called::code() const {
  return answer ? std::string() : localapi::CallErrorCode(answer.error());
}

App::Called App::call(const Ctx& ctx, localapi::Request req) const {
  if (!Call) return Called{std::unexpected(Error("agent: no caller"))};
  return Called{Call(ctx, req)};
}

std::string App::osLang() const { return OSLang.empty() ? i18n::OS() : OSLang; }
SystemTime App::now() const { return Now ? Now() : std::chrono::system_clock::now(); }
view::Zone App::zone() const { return Loc ? Loc : view::UTC(); }

std::string App::Lang() const {
  std::lock_guard lock(mu_);
  return lang_;
}

std::string App::t(std::string_view key, const std::vector<std::string>& args) const {
  std::string lang = Lang();
  if (lang.empty()) lang = osLang();
  return i18n::Fill(i18n::Translate(lang, key), args);
}

view::View App::derive(const localapi::Status* status, const Error* err) {
  view::View v = view::Derive(status, err, now(), zone(), osLang());
  std::lock_guard lock(mu_);
  lang_ = v.Lang;
  return v;
}

view::View App::deriveFrom(const Called& called) {
  if (!called.answer) return derive(nullptr, &called.answer.error());
  localapi::Status st;
  if (auto decoded = localapi::DecodeStatus(*called.answer, &st); !decoded)
    return derive(nullptr, &decoded.error());
  return derive(&st, nullptr);
}

view::View App::statusView(const Ctx& ctx) { return deriveFrom(call(ctx, {.op = "status"})); }

Reply App::Handle(const Ctx& ctx, std::string_view op, std::string_view arg) {
  if (op == "status") return status(ctx);
  if (op == "activity") return activity(ctx);
  if (op == "sync_policy") return action(ctx, op, "Policy synced.");
  if (op == "check_update")
    return action(ctx, op, "Checking for updates. Ambertide installs a new version by itself.");
  if (op == "resume") return action(ctx, op, "Protection is back on.");
  if (op == "sign_out_user") return action(ctx, op, "Signed out. The next person can sign in.");
  if (op == "pause") return pause(ctx, arg);
  if (op == "trust_ca") return trustCA(ctx);
  if (op == "export_diagnostics") return exportDiagnostics(ctx);
  if (op == "report") return report(ctx, arg);
  if (op == "feedback") return feedback(ctx, arg);
  if (op == "notice") return notice(ctx, arg);
  if (op == "open_help") return openHelp(ctx, false);
  if (op == "open_policy") return openHelp(ctx, true);
  if (op == "open_portal") return openPortal(ctx);
  if (op == "open_report") return openWindow(kModeReport);
  if (op == "open_signin") return openWindow(kModeSignIn);
  if (op == "open_details") return openWindow(kModeDetails);
  if (op == "close") {
    if (Close) Close();
    return {};
  }
  return {};
}

Reply App::status(const Ctx& ctx) { return Reply{.View = statusView(ctx)}; }

Reply App::activity(const Ctx& ctx) {
  Called got = call(ctx, {.op = "activity", .since = StartOfDay(now(), zone())});
  if (got.answer) return Reply{.Activity = json::Write(*got.answer)};
  if (!got.refused() || got.code() == "not_managed") return {};
  Reply r;
  r.Note = t("Today's activity isn't available right now. Protection isn't affected.");
  Called st = call(ctx, {.op = "status"});
  localapi::Status status;
  if (st.answer && localapi::DecodeStatus(*st.answer, &status)) {
    for (const auto& host : status.hosts) r.Covered.push_back({host, CoveredKind(host)});
  }
  return r;
}

Reply App::action(const Ctx& ctx, std::string_view op, std::string_view done) {
  Called got = call(ctx, {.op = std::string(op)});
  if (got.answer) {
    Reply r{.View = deriveFrom(got)};
    r.Message = t(done);
    return r;
  }
  if (!got.refused()) {
    Reply r{.View = statusView(ctx)};
    r.Message = t(kNotRunning);
    return r;
  }
  std::string code = got.code();
  if (code == "rate_limited") return Reply{.Message = t(kRateLimited)};
  if (code == "not_managed" && op == "check_update") {
    return Reply{
        .Message = t("Automatic updates aren't set up on this device. Your IT team installs new versions.")};
  }
  if (code == "not_managed") return Reply{.Message = t(kNotManaged)};
  return Reply{.Message = t("Ambertide couldn't reach its server. Try again later.")};
}

Reply App::pause(const Ctx& ctx, std::string_view arg) {
  localapi::PauseIn in;
  auto v = json::Parse(arg);
  if (!v || !v->is_object() || !localapi::DecodePauseIn(*v, &in) || in.code.empty() || in.reason.empty()) {
    return Reply{.Message = t(PauseMessage("bad_request"))};
  }
  Called got = call(ctx, {.op = "pause", .pause = in});
  if (got.answer) {
    Reply r{.View = deriveFrom(got)};
    r.Message = t("Protection paused.");
    return r;
  }
  if (got.refused()) {
    std::string_view msg = PauseMessage(got.code());
    return Reply{.Message = t(msg.empty() ? "Couldn't pause protection. Try again." : msg)};
  }
  Reply r{.View = statusView(ctx)};
  r.Message = t(kNotRunning);
  return r;
}

Reply App::trustCA(const Ctx& ctx) {
  Called got = call(ctx, {.op = "trust_ca"});
  if (got.answer) {
    Reply r{.View = deriveFrom(got)};
    r.Message = t("Certificate trusted. AI apps load through Ambertide now.");
    return r;
  }
  if (!got.refused()) {
    Reply r{.View = statusView(ctx)};
    r.Message = t(kNotRunning);
    return r;
  }
  if (got.code() == "rate_limited") return Reply{.Message = t(kRateLimited)};
  return Reply{.Message = t("Ambertide couldn't trust the certificate. Contact your IT team.")};
}

Reply App::exportDiagnostics(const Ctx& ctx) {
  Called got = call(ctx, {.op = "bundle"});
  std::string bytes;
  if (got.answer && got.answer->is_string()) {
    auto decoded = Base64Decode(std::string_view(got.answer->as_string()));
    if (decoded) bytes = std::move(*decoded);
  }
  if (bytes.empty()) return Reply{.Message = t("Couldn't read diagnostics from the Ambertide service.")};
  std::string name = DiagnosticsFileName(now(), zone());
  namespace fs = std::filesystem;
  std::error_code ec;
  bool ok = !Downloads.empty();
  if (ok && !fs::is_directory(Downloads, ec)) {
    ok = fs::create_directories(Downloads, ec) || fs::is_directory(Downloads, ec);
    if (ok) fs::permissions(Downloads, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  if (ok) {
    fs::path file = Downloads / name;
    fs::remove(file, ec);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    ok = static_cast<bool>(out);
    if (ok) {
      fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      out.close();
      ok = !out.fail() && !ec;
    }
  }
  if (!ok) return Reply{.Message = t("Couldn't save diagnostics.")};
  return Reply{.Message = t("Saved {0} to Downloads.", {name})};
}

Reply App::report(const Ctx& ctx, std::string_view arg) {
  localapi::ReportIn in;
  auto v = json::Parse(arg);
  bool ok = v && v->is_object() && localapi::DecodeReportIn(*v, &in);
  std::string description = ok ? std::string(notice::TrimUnicodeSpace(in.description)) : std::string();
  if (!ok || in.category.empty() || description.empty()) {
    return Reply{.Report = ReportResult{.error = t("Choose what's wrong and describe it.")}};
  }
  in.description = FirstCodePoints(description, kMaxDescription);
  Called got = call(ctx, {.op = "report", .report = in});
  if (got.answer) {
    localapi::ReportOut out;
    if (localapi::DecodeReportOut(*got.answer, &out)) {
      return Reply{.Report = ReportResult{.reference = out.reference,
                                          .queued = out.queued,
                                          .support_contact = out.support_contact}};
    }
  }
  std::string code = got.code();
  std::string_view msg = "The report couldn't be saved. Try again, or contact your IT team.";
  if (code == "disabled")
    msg = "Your organization turned off reporting from this app. Contact your IT team directly.";
  if (code == "not_managed") msg = kNoOneToSend;
  return Reply{.Report = ReportResult{.error = t(msg)}};
}

Reply App::feedback(const Ctx& ctx, std::string_view arg) {
  localapi::FeedbackIn in;
  auto v = json::Parse(arg);
  if (!v || !v->is_object() || !localapi::DecodeFeedbackIn(*v, &in) || in.event < 1 || in.rule.empty()) {
    return Reply{.Feedback = FeedbackResult{.error = t("Choose which detection was wrong.")}};
  }
  in.comment = FirstCodePoints(notice::TrimUnicodeSpace(in.comment), kMaxComment);
  Called got = call(ctx, {.op = "feedback", .feedback = in});
  if (got.answer) return Reply{.Feedback = FeedbackResult{.sent = true}};
  std::string code = got.code();
  std::string_view msg = "Your feedback couldn't be sent. Try again later.";
  if (code == "event_gone")
    msg = "This notification is too old to report. If it happens again, report it right away.";
  if (code == "not_managed") msg = kNoOneToSend;
  if (code == "rate_limited") msg = kTriedRecently;
  return Reply{.Feedback = FeedbackResult{.error = t(msg)}};
}

Reply App::notice(const Ctx& ctx, std::string_view arg) {
  Called got = call(ctx, {.op = "status"});
  localapi::Status st;
  if (!got.answer || !localapi::DecodeStatus(*got.answer, &st)) return Reply{.Message = t(kNotRunning)};
  view::View v = derive(&st, nullptr);
  policy::Messages messages = st.end_user_messages.value_or(policy::Messages{});
  NoticeView nv;
  nv.policy_link = !messages.AIPolicyURL.empty();
  nv.support_contact = messages.SupportContact.empty() ? st.support_contact : messages.SupportContact;
  nv.can_report = v.CanReport;
  nv.gone = true;
  std::optional<int64_t> n = ParseDecimal(arg);
  if (n && *n >= 1) {
    Called events = call(ctx, {.op = "events", .after = *n - 1});
    localapi::EventsOut out;
    if (events.answer && localapi::DecodeEventsOut(*events.answer, &out)) {
      for (const auto& e : out.events) {
        if (e.seq != *n) continue;
        notify::NoticeRenderer render = Render.LanguageFor ? Render : notify::CatalogueRenderer();
        notify::Notification shown = notify::ForEvent(v.Lang, e, messages, render);
        nv.title = shown.Title;
        nv.message = shown.Body;
        nv.gone = false;
        std::string notice_lang = render.LanguageFor(messages, v.Lang);
        for (const auto& c : e.categories) {
          nv.categories.push_back(notify::DisplayText(notice::Label(c, notice_lang), notify::kMaxLabelChars));
        }
        if (e.kind == "masked" || e.kind == "blocked") {
          for (const auto& rule : e.rules) {
            nv.rules.push_back({rule.key, notify::DisplayText(rule.label.empty() ? rule.key : rule.label,
                                                              notify::kMaxLabelChars)});
          }
        }
        break;
      }
    }
  }
  return Reply{.View = std::move(v), .Notice = std::move(nv)};
}

Reply App::openHelp(const Ctx& ctx, bool policy) {
  Called got = call(ctx, {.op = "status"});
  localapi::Status st;
  if (!got.answer || !localapi::DecodeStatus(*got.answer, &st)) return Reply{.Message = t(kNotRunning)};
  Reply r{.View = derive(&st, nullptr)};
  std::string url =
      policy ? notice::HTTPSLink(st.end_user_messages ? st.end_user_messages->AIPolicyURL : "") : st.help_url;
  if (!url.empty() && OpenPage) {
    if (!OpenPage(url)) {
      r.Message = t(policy ? "Couldn't open the policy page." : "Couldn't open the help page.");
    }
  }
  return r;
}

Reply App::openPortal(const Ctx& ctx) {
  Called got = call(ctx, {.op = "status"});
  localapi::Status st;
  if (!got.answer || !localapi::DecodeStatus(*got.answer, &st)) {
    Reply r{.View = statusView(ctx)};
    r.Message = t(kNotRunning);
    return r;
  }
  if (!st.portal.empty() && OpenPage) {
    if (!OpenPage(st.portal)) {
      return Reply{.Message =
                       t("Couldn't open the sign-in page. Open any website in your browser to get to it.")};
    }
    return Reply{.Message = t("Sign in to the Wi-Fi in your browser. Ambertide reconnects by itself.")};
  }
  Reply r{.View = statusView(ctx)};
  r.Message = t("This network no longer asks you to sign in.");
  return r;
}

Reply App::openWindow(std::string_view mode) {
  if (Open && Open(mode) && Close) Close();
  return {};
}

}  // namespace ambertide::tray::app
