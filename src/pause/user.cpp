#include "pause/user.h"

#include <algorithm>

#include "base/strings.h"

namespace ambertide::pause {

int64_t PauseMinutes(int64_t policy_minutes) {
  if (policy_minutes == 0) return 60;
  return std::clamp<int64_t>(policy_minutes, 5, kMaxUserPause.count());
}

Result<SystemTime> UserPause(pauseState* state, const PausePolicy* policy, CodeCheck* check,
                             std::string_view code, std::string_view reason, SystemTime now,
                             const Logger& log) {
  if (state == nullptr || policy == nullptr || check == nullptr) return Fail(kErrNotManaged);
  if (!policy->allow) return Fail(kErrNotAllowed);
  std::string_view trimmed = TrimSpace(reason);
  if (trimmed.empty() || CodePoints(trimmed) > kMaxReason) return Fail(kErrBadReason);
  if (auto st = check->Verify(code, now); !st) {
    if (Is(st.error(), kErrInvalidCode)) log.Warn("pause_refused", {{"error", "invalid_code"}});
    if (Is(st.error(), kErrLocked)) log.Warn("pause_refused", {{"error", "locked"}});
    return std::unexpected(st.error());
  }
  SystemTime until = now + std::chrono::minutes(PauseMinutes(policy->minutes));
  if (auto st = state->set(until, std::string(trimmed)); !st) return std::unexpected(st.error());
  log.Warn("protection_paused", {{"until", FormatRFC3339(until)}});
  return until;
}

Status UserResume(pauseState* state, const Logger& log) {
  if (state == nullptr) return Fail(kErrNotManaged);
  auto st = state->set(SystemTime{}, "");
  log.Info("protection_resumed");
  return st;
}

std::string RefusalCode(const Error& err) {
  if (Is(err, kErrNotManaged) || Is(err, kErrNoCode)) return "not_managed";
  if (Is(err, kErrNotAllowed)) return "pause_not_allowed";
  if (Is(err, kErrBadReason)) return "bad_request";
  if (Is(err, kErrInvalidCode)) return "invalid_code";
  if (Is(err, kErrLocked)) return "locked";
  return "";
}

std::function<bool()> PausedHook(std::shared_ptr<const pauseState> state) {
  return [state = std::move(state)] { return state && state->Paused(); };
}

}  // namespace ambertide::pause
