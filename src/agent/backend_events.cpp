// The activity the tray shows and what the user answers about it: the events of the activity buffer,
// detection feedback on one of them, and warnings held by the platform with the user's choice.
#include <algorithm>

#include "agent/backend.h"
#include "feedback/feedback.h"
#include "warn/client.h"

namespace ambertide::agent {

namespace {

// The warning service's refusals that the tray understands pass through as codes; anything else is
// unavailable.
Error WarnRefusal(const Logger& log, std::string_view op, const Error& err, const warn::Error& refused) {
  if (Is(err, warn::ErrInvalidAnswer)) return localapi::RefusedError("bad_request");
  if (Is(err, warn::kErrPlatform) && warn::IsWarnRefusal(refused.Code)) return localapi::RefusedError(refused.Code);
  log.Warn(op, {{"error", "unavailable"}});
  return err;
}

}  // namespace

localapi::EventsOut AgentBackend::Events(int64_t after) {
  if (!d_.events) return {};
  auto page = d_.events->Since(after);
  return localapi::EventsOut{.events = std::move(page.events), .seq = page.seq};
}

ambertide::Status AgentBackend::Feedback(const Ctx& ctx, const localapi::FeedbackIn& in) {
  auto cfg = managed();
  if (!cfg || !d_.http) return Fail(localapi::kErrNotManaged);
  std::optional<events::Event> event = d_.events ? d_.events->Find(in.event) : std::nullopt;
  if (!event) return std::unexpected(localapi::RefusedError("event_gone"));
  bool listed = std::ranges::any_of(event->rules, [&](const events::Count& r) { return r.key == in.rule; });
  if (!listed) return std::unexpected(localapi::RefusedError("bad_request"));
  feedback::Error refused;
  auto st = feedback::Send(ctx, *d_.http, cfg->Server, cfg->Key, event->id, in.rule, event->app, in.comment,
                           &refused);
  if (st) {
    d_.log.Info("detection_feedback_sent", {{"rule", in.rule}});
    return st;
  }
  if (Is(st.error(), feedback::ErrInvalidReport)) return std::unexpected(localapi::RefusedError("bad_request"));
  if (Is(st.error(), feedback::kErrPlatform) && refused.Code == "detection_not_found") {
    return std::unexpected(localapi::RefusedError("event_gone"));
  }
  d_.log.Warn("detection_feedback", {{"error", "unavailable"}});
  return st;
}

Result<warn::Warning> AgentBackend::Warn(const Ctx& ctx, const localapi::WarnIn& in) {
  auto cfg = managed();
  if (!cfg || !d_.http) return Fail(localapi::kErrNotManaged);
  warn::Error refused;
  auto w = warn::Get(ctx, *d_.http, cfg->Server, cfg->Key, in.id, &refused);
  if (!w) return std::unexpected(WarnRefusal(d_.log, "warn", w.error(), refused));
  return w;
}

Result<warn::Answered> AgentBackend::AnswerWarn(const Ctx& ctx, const localapi::WarnIn& in) {
  auto cfg = managed();
  if (!cfg || !d_.http) return Fail(localapi::kErrNotManaged);
  warn::Error refused;
  auto a = warn::Answer(ctx, *d_.http, cfg->Server, cfg->Key, in.id, in.choice, in.reason, &refused);
  if (!a) return std::unexpected(WarnRefusal(d_.log, "warn_answer", a.error(), refused));
  d_.log.Info("warn_answered", {{"choice", in.choice}});
  return a;
}

}  // namespace ambertide::agent
