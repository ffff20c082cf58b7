// The user's pause and resume as the agent backend runs them for the local API's `pause` and `resume`:
// policy permission, the reason, the pause code, the pause length, the file and the log lines. Errors carry
// fixed identities; RefusalCode turns them into the local API's codes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/logger.h"
#include "base/time.h"
#include "pause/code_check.h"
#include "pause/state.h"

namespace ambertide::pause {

inline constexpr ErrorId kErrNotManaged{"pause: not managed"};
inline constexpr ErrorId kErrNotAllowed{"pause: the policy does not allow pausing"};
inline constexpr ErrorId kErrBadReason{"pause: the reason must be 1 to 200 characters"};

// The policy's pause settings (Syncer::AllowPause and Syncer::PauseMinutes).
struct PausePolicy {
  bool allow = false;
  int64_t minutes = 0;  // 0: 60; otherwise clamped to 5..240
};
int64_t PauseMinutes(int64_t policy_minutes);

// Pauses protection for the user. state, policy or check missing: kErrNotManaged. Then, in order:
// kErrNotAllowed; the trimmed reason empty or over 200 characters: kErrBadReason; the code check's errors
// (a wrong code logs "pause_refused" (warning: error "invalid_code"), a locked check "pause_refused" with
// "locked"); the file's save error. On success logs "protection_paused" (warning: until) and returns the
// end of the pause.
Result<SystemTime> UserPause(pauseState* state, const PausePolicy* policy, CodeCheck* check,
                             std::string_view code, std::string_view reason, SystemTime now,
                             const Logger& log);

// Ends any pause, the user's or an administrator's, without a code. Logs "protection_resumed" (info).
// kErrNotManaged without a state; otherwise the save error, if any (the state has changed all the same).
Status UserResume(pauseState* state, const Logger& log);

// The local API refusal code of an error of UserPause or UserResume: "not_managed", "pause_not_allowed",
// "bad_request", "invalid_code" or "locked"; empty for any other failure (answered unavailable).
std::string RefusalCode(const Error& err);

// The steering proxy's Paused hook over a pause state (false without one).
std::function<bool()> PausedHook(std::shared_ptr<const pauseState> state);

}  // namespace ambertide::pause
