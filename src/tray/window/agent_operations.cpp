#include "tray/window/agent_operations.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <ctime>

#include "base/ctx.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "localapi/client.h"
#include "tray/i18n/i18n.h"
#include "tray/notify/notify.h"
#include "tray/view/view.h"

namespace ambertide::tray::window {
namespace {

constexpr std::string_view kNotRunning = "The Ambertide service isn't running.";

view::Zone LocalZone() {
  return [](SystemTime t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return std::chrono::seconds(tm.tm_gmtoff);
  };
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

AgentOperations::AgentOperations(std::string pipe, std::function<Status(std::string_view)> open)
    : pipe_(std::move(pipe)), open_(std::move(open)) {}

void AgentOperations::SetClose(std::function<void()> close) {
  std::lock_guard lock(mu_);
  close_ = std::move(close);
}

std::string AgentOperations::Lang() {
  std::lock_guard lock(mu_);
  return lang_.empty() ? i18n::OS() : lang_;
}

std::string AgentOperations::Handle(std::chrono::steady_clock::time_point deadline, std::string_view op,
                                    std::string_view arg) {
  Ctx ctx = Ctx::WithDeadline(Ctx::Background(), deadline);
  auto now = std::chrono::system_clock::now();
  auto zone = LocalZone();
  json::Writer w;
  w.BeginObject();
  auto derive = [&](const Result<localapi::Status>& st) {
    view::View v = view::Derive(st, now, zone);
    {
      std::lock_guard lock(mu_);
      lang_ = v.Lang;
    }
    w.Key("view").Raw(view::EncodeView(v));
  };
  auto status = [&]() -> Result<localapi::Status> {
    localapi::Status st;
    auto r = localapi::Call(ctx, pipe_, localapi::Request{.op = "status"}, &st);
    if (!r) return std::unexpected(r.error());
    return st;
  };
  auto message = [&](std::string_view key) { w.Key("message").String(i18n::T(Lang(), key)); };

  if (op == "status") {
    derive(status());
  } else if (op == "activity") {
    std::time_t tt = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char since[64];
    int off = static_cast<int>(tm.tm_gmtoff % 86400);
    int abs_off = off < 0 ? -off : off;
    std::snprintf(since, sizeof since, "%04d-%02d-%02dT00:00:00%c%02d:%02d", (tm.tm_year + 1900) % 10000,
                  (tm.tm_mon + 1) % 100, tm.tm_mday % 100, off < 0 ? '-' : '+', abs_off / 3600,
                  (abs_off % 3600) / 60);
    boost::json::value out;
    auto r = localapi::Call(ctx, pipe_, localapi::Request{.op = "activity", .since = since}, &out);
    if (r) {
      w.Key("activity").Value(out);
    } else if (localapi::IsCallError(r.error()) && localapi::CallErrorCode(r.error()) != "not_managed") {
      w.Key("note").String(
          i18n::T(Lang(), "Today's activity isn't available right now. Protection isn't affected."));
      w.Key("covered").BeginArray();
      if (auto st = status()) {
        for (const auto& h : st->hosts) {
          bool api = h.starts_with("api.") || h.ends_with(".googleapis.com");
          w.BeginObject().Key("name").String(h).Key("kind").String(api ? "api" : "app").EndObject();
        }
      }
      w.EndArray();
    }
  } else if (op == "sync_policy" || op == "check_update" || op == "resume" || op == "sign_out_user" ||
             op == "trust_ca") {
    localapi::Status st;
    auto r = localapi::Call(ctx, pipe_, localapi::Request{.op = std::string(op)}, &st);
    if (r) {
      derive(st);
      message(op == "sync_policy"    ? "Policy synced."
              : op == "check_update" ? "Checking for updates. Ambertide installs a new version by itself."
              : op == "resume"       ? "Protection is back on."
              : op == "trust_ca"     ? "Certificate trusted. AI apps load through Ambertide now."
                                     : "Signed out. The next person can sign in.");
    } else if (!localapi::IsCallError(r.error())) {
      derive(status());
      message(kNotRunning);
    } else {
      std::string code = localapi::CallErrorCode(r.error());
      if (code == "rate_limited")
        message("Just done - try again in a few seconds.");
      else if (code == "not_managed")
        message("This device isn't managed by a Ambertide server.");
      else if (op == "trust_ca")
        message("Ambertide couldn't trust the certificate. Contact your IT team.");
      else
        message("Ambertide couldn't reach its server. Try again later.");
    }
  } else if (op == "pause") {
    localapi::PauseIn in;
    auto v = json::Parse(arg);
    json::ObjectDecoder d;
    d.String("code", &in.code).String("reason", &in.reason);
    if (!v || !d.Decode(*v, {.allow_unknown = true}) || in.code.empty() || in.reason.empty()) {
      message("Enter the code from your IT team and why you're pausing.");
    } else {
      localapi::Status st;
      auto r = localapi::Call(ctx, pipe_, localapi::Request{.op = "pause", .pause = in}, &st);
      if (r) {
        derive(st);
        message("Protection paused.");
      } else if (!localapi::IsCallError(r.error())) {
        derive(status());
        message(kNotRunning);
      } else {
        std::string code = localapi::CallErrorCode(r.error());
        message(code == "pause_not_allowed" ? "Your organization doesn't allow pausing protection."
                : code == "invalid_code"    ? "That code wasn't accepted. Check it and try again."
                : code == "locked"          ? "Too many wrong codes. Wait a few minutes, then try again."
                : code == "rate_limited"    ? "Just tried - wait a moment, then try again."
                : code == "not_managed"     ? "Pausing isn't set up on this device. Contact your IT team."
                                            : "Couldn't pause protection. Try again.");
      }
    }
  } else if (op == "report") {
    localapi::ReportIn in;
    auto v = json::Parse(arg);
    json::ObjectDecoder d;
    d.String("category", &in.category).String("app", &in.app).String("description", &in.description);
    d.Bool("include_diagnostics", &in.include_diagnostics);
    in.description = Trim(in.description);
    w.Key("report").BeginObject();
    if (!v || !d.Decode(*v, {.allow_unknown = true}) || in.category.empty() || in.description.empty()) {
      w.Key("queued").Bool(false).Key("error").String(
          i18n::T(Lang(), "Choose what's wrong and describe it."));
    } else {
      localapi::ReportOut out;
      auto r = localapi::Call(ctx, pipe_, localapi::Request{.op = "report", .report = in}, &out);
      if (r) {
        if (!out.reference.empty()) w.Key("reference").String(out.reference);
        w.Key("queued").Bool(out.queued);
        if (!out.support_contact.empty()) w.Key("support_contact").String(out.support_contact);
      } else {
        std::string code = localapi::IsCallError(r.error()) ? localapi::CallErrorCode(r.error()) : "";
        w.Key("queued").Bool(false).Key("error").String(i18n::T(
            Lang(),
            code == "disabled"
                ? "Your organization turned off reporting from this app. Contact your IT team directly."
            : code == "not_managed"
                ? "This device isn't managed by a Ambertide server, so there's no one to send it to."
                : "The report couldn't be saved. Try again, or contact your IT team."));
      }
    }
    w.EndObject();
  } else if (op == "feedback") {
    localapi::FeedbackIn in;
    auto v = json::Parse(arg);
    json::ObjectDecoder d;
    d.Int("event", &in.event).String("rule", &in.rule).String("comment", &in.comment);
    w.Key("feedback").BeginObject();
    if (!v || !d.Decode(*v, {.allow_unknown = true}) || in.event < 1 || in.rule.empty()) {
      w.Key("sent").Bool(false).Key("error").String(i18n::T(Lang(), "Choose which detection was wrong."));
    } else {
      in.comment = Trim(in.comment);
      auto r = localapi::Call(ctx, pipe_, localapi::Request{.op = "feedback", .feedback = in});
      if (r) {
        w.Key("sent").Bool(true);
      } else {
        std::string code = localapi::IsCallError(r.error()) ? localapi::CallErrorCode(r.error()) : "";
        w.Key("sent").Bool(false).Key("error").String(i18n::T(
            Lang(), code == "event_gone"
                        ? "This notification is too old to report. If it happens again, report it right away."
                    : code == "rate_limited" ? "Just tried - wait a moment, then try again."
                                             : "Your feedback couldn't be sent. Try again later."));
      }
    }
    w.EndObject();
  } else if (op == "notice") {
    auto st = status();
    if (!st) {
      message(kNotRunning);
    } else {
      derive(*st);
      view::View v = view::Derive(*st, now, zone);
      notice::Messages msgs = st->end_user_messages.value_or(notice::Messages{});
      w.Key("notice").BeginObject();
      int64_t n = 0;
      bool numeric =
          !arg.empty() && arg.size() < 19 && arg.find_first_not_of("0123456789") == std::string_view::npos;
      if (numeric) n = std::stoll(std::string(arg));
      std::optional<events::Event> found;
      if (n >= 1) {
        localapi::EventsOut out;
        if (localapi::Call(ctx, pipe_, localapi::Request{.op = "events", .after = n - 1}, &out)) {
          for (auto& e : out.events) {
            if (e.seq == n) found = e;
          }
        }
      }
      if (found) {
        auto note = notify::ForEvent(v.Lang, *found, msgs, notify::NoticeRenderer{});
        if (!note.Title.empty()) w.Key("title").String(note.Title);
        if (!note.Body.empty()) w.Key("message").String(note.Body);
        if (!found->categories.empty()) {
          w.Key("categories").BeginArray();
          for (const auto& c : found->categories) w.String(c);
          w.EndArray();
        }
      }
      w.Key("policy_link").Bool(!msgs.AIPolicyURL.empty());
      std::string contact = msgs.SupportContact.empty() ? st->support_contact : msgs.SupportContact;
      if (!contact.empty()) w.Key("support_contact").String(contact);
      w.Key("can_report").Bool(v.CanReport);
      if (!found) w.Key("gone").Bool(true);
      if (found && (found->kind == "masked" || found->kind == "blocked") && !found->rules.empty()) {
        w.Key("rules").BeginArray();
        for (const auto& r : found->rules) {
          w.BeginObject()
              .Key("key")
              .String(r.key)
              .Key("label")
              .String(r.label.empty() ? r.key : r.label)
              .EndObject();
        }
        w.EndArray();
      }
      w.EndObject();
    }
  } else if (op == "open_report" || op == "open_details" || op == "open_signin") {
    if (open_ && open_(op.substr(5))) {
      std::function<void()> close;
      {
        std::lock_guard lock(mu_);
        close = close_;
      }
      if (close) close();
    }
  } else if (op == "close") {
    std::function<void()> close;
    {
      std::lock_guard lock(mu_);
      close = close_;
    }
    if (close) close();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace ambertide::tray::window
