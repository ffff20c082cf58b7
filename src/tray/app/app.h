// The tray's page operations: every tray window shows the same page, which names an operation and passes
// one string; App::Handle answers it with one Reply, asking the agent over the local API, opening web
// pages or other windows. Every failure becomes a message in the Reply; Handle never fails. The agent is
// reached through the Caller seam, so this module holds no I/O of its own and is tested with a fake agent.
#pragma once

#include <boost/json/value.hpp>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "base/time.h"
#include "localapi/records.h"
#include "tray/notify/notify.h"
#include "tray/view/view.h"

namespace ambertide::tray::app {

struct Covered {
  std::string name;
  std::string kind;  // "api" or "app"

  bool operator==(const Covered&) const = default;
};

struct ReportResult {
  std::string reference;  // omitted when empty
  bool queued = false;
  std::string support_contact;  // omitted when empty
  std::string error;            // omitted when empty

  bool operator==(const ReportResult&) const = default;
};

struct FeedbackResult {
  bool sent = false;
  std::string error;  // omitted when empty

  bool operator==(const FeedbackResult&) const = default;
};

struct RuleChoice {
  std::string key;
  std::string label;

  bool operator==(const RuleChoice&) const = default;
};

struct NoticeView {
  std::string title;                    // omitted when empty
  std::string message;                  // omitted when empty
  std::vector<std::string> categories;  // omitted when empty
  bool policy_link = false;
  std::string support_contact;  // omitted when empty
  bool can_report = false;
  bool gone = false;              // omitted when false
  std::vector<RuleChoice> rules;  // omitted when empty

  bool operator==(const NoticeView&) const = default;
};

// The answer of every operation; every member is left out of its JSON when empty. The records of the
// sign-in and warning dialogs are kept as encoded JSON, written by their own module.
struct Reply {
  std::optional<view::View> View;
  std::string Activity;  // the agent's activity answer, compact JSON as it came
  std::string Note;
  std::vector<app::Covered> Covered;
  std::string Message;
  std::optional<ReportResult> Report;
  std::string SignIn;  // encoded JSON
  std::optional<NoticeView> Notice;
  std::string Warn;        // encoded JSON
  std::string WarnAnswer;  // encoded JSON
  std::optional<FeedbackResult> Feedback;

  bool empty() const;
};

void WriteReply(json::Writer& w, const Reply& r);
std::string EncodeReply(const Reply& r);

// One local API call: the answer's data as JSON (null when the answer has none), a CallError when the agent
// refused, any other error when it could not be reached or did not answer. Blocking; within ctx.
using Caller = std::function<Result<boost::json::value>(const Ctx& ctx, const localapi::Request& req)>;

// The window modes that Open starts.
inline constexpr std::string_view kModeReport = "report";
inline constexpr std::string_view kModeSignIn = "signin";
inline constexpr std::string_view kModeDetails = "details";

// The parent domain of Google's public API endpoints: hosts under it are APIs.
inline constexpr std::string_view kGoogleAPIDomain = "googleapis.com";

class App {
 public:
  // Set before the window opens; only read afterwards.
  Caller Call;
  std::function<SystemTime()> Now;                                  // the system clock when absent
  view::Zone Loc;                                                   // the display zone; UTC when absent
  std::filesystem::path Downloads;                                  // folder for exported diagnostics
  std::function<ambertide::Status(std::string_view mode)> Open;     // starts another window process
  std::function<void()> Close;                                      // closes this window
  std::function<ambertide::Status(std::string_view url)> OpenPage;  // opens a web page in the browser
  notify::NoticeRenderer Render;                                    // the shared notice catalogue's texts
  std::string OSLang;  // the operating system's language; i18n::OS() when empty

  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Answers one operation of the page. An operation not known gives an empty Reply.
  Reply Handle(const Ctx& ctx, std::string_view op, std::string_view arg);

  // The language of the last view derived; empty until the first.
  std::string Lang() const;

 private:
  struct Called {
    Result<boost::json::value> answer;
    bool refused() const;
    std::string code() const;
  };
  Called call(const Ctx& ctx, localapi::Request req) const;
  view::View derive(const localapi::Status* status, const Error* err);
  view::View deriveFrom(const Called& called);
  view::View statusView(const Ctx& ctx);
  std::string t(std::string_view key, const std::vector<std::string>& args = {}) const;
  std::string osLang() const;
  SystemTime now() const;
  view::Zone zone() const;

  Reply status(const Ctx& ctx);
  Reply activity(const Ctx& ctx);
  Reply action(const Ctx& ctx, std::string_view op, std::string_view done);
  Reply pause(const Ctx& ctx, std::string_view arg);
  Reply trustCA(const Ctx& ctx);
  Reply exportDiagnostics(const Ctx& ctx);
  Reply report(const Ctx& ctx, std::string_view arg);
  Reply feedback(const Ctx& ctx, std::string_view arg);
  Reply notice(const Ctx& ctx, std::string_view arg);
  Reply openHelp(const Ctx& ctx, bool policy);
  Reply openPortal(const Ctx& ctx);
  Reply openWindow(std::string_view mode);

  mutable std::mutex mu_;
  std::string lang_;
};

// The start of t's day in the zone, as RFC 3339 with seconds and the zone's offset
// ("2025-03-07T00:00:00+01:00").
std::string StartOfDay(SystemTime t, const view::Zone& loc);

// "ambertide-diagnostics-YYYYMMDD-HHMMSS.zip" of t in the zone.
std::string DiagnosticsFileName(SystemTime t, const view::Zone& loc);

// "api" for a host that begins with "api." or lies under Google's API domain, else "app".
std::string CoveredKind(std::string_view host);

// The message of a pause refusal code.
std::string_view PauseMessage(std::string_view code);

}  // namespace ambertide::tray::app
