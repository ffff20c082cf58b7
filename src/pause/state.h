// The pause state: whether protection is paused, until when and why, set by the user (with a pause code)
// or by an administrator through the heartbeat answer, kept in "pause.json" so that a pause survives
// restarts. The steering proxy, the hook check, the status and the heartbeat read it concurrently.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/logger.h"
#include "base/time.h"

namespace ambertide::pause {

inline constexpr std::string_view kPauseFile = "pause.json";
// How the zero time ("no pause") is written.
inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";
// Reasons are cut to this many characters (code points).
inline constexpr size_t kMaxReason = 200;

// The zero time stands for "none" in `until` and `remoteSeen`.
inline bool IsZero(SystemTime t) { return t == SystemTime{}; }

// The members of "pause.json", in the order they are written.
struct PauseFile {
  std::string reason;
  bool remote = false;
  SystemTime remote_seen{};
  SystemTime until{};
};
std::string EncodePauseFile(const PauseFile& f);
// Reads "pause.json": an object with string "reason", bool "remote" and RFC 3339 "remote_seen" and
// "until" (the zero time written as kZeroTimeText); missing members are zero.
Result<PauseFile> DecodePauseFile(std::string_view text);

struct ActivePause {
  SystemTime until{};
  std::string reason;
  bool active = false;
  bool remote = false;
};

// What a heartbeat answer did to the pause.
enum class Outcome { kNothing = 0, kPausedByAdmin = 1, kResumedByAdmin = 2 };

struct RemoteResult {
  Outcome outcome = Outcome::kNothing;
  Status saved;  // the file could not be written; the outcome holds all the same
};

class pauseState {
 public:
  using Clock = std::function<SystemTime()>;

  // The state of a file; empty until loaded (see openPause).
  explicit pauseState(std::filesystem::path path, PauseFile initial = {}, Clock now = {});

  // A pause is in force at now: until is set and now lies before it.
  ActivePause Active(SystemTime now) const;
  // The steering proxy's and the hook check's test: a pause is in force now.
  bool Paused() const;
  SystemTime Now() const;

  // Sets until and reason, clears remote, keeps remoteSeen, saves.
  Status set(SystemTime until, std::string reason);

  // Applies a heartbeat answer's pause members (until none when the answer has no end time):
  //  1. resumed while a pause is active: cleared (remoteSeen kept), kResumedByAdmin;
  //  2. an end time after now that differs from remoteSeen: an administrator pause until then,
  //  kPausedByAdmin;
  //  3. no end time while an administrator pause is active: cleared, kResumedByAdmin;
  //  4. otherwise kNothing.
  RemoteResult applyRemote(std::optional<SystemTime> until, std::string reason, bool resumed, SystemTime now);

  // Writes the file (0600, atomically), or deletes it when until and remoteSeen are both zero.
  Status save();

  PauseFile Snapshot() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  Status SaveLocked();
  bool ActiveLocked(SystemTime now) const { return !IsZero(f_.until) && now < f_.until; }

  std::filesystem::path path_;
  Clock now_;
  mutable std::mutex mu_;
  PauseFile f_;
};

// Opens "pause.json" of the agent directory. A missing file is no pause. A file that cannot be read or is
// not a pause record is no pause either, and logged as "pause_state_unreadable" (warning: error); so is a
// user pause reaching further than a user can pause (kMaxUserPause). A pause that is in force at start is
// logged as "pause_restored" (warning: until, remote), so that the file never pauses protection unseen.
std::shared_ptr<pauseState> openPause(const std::filesystem::path& dir, const Logger& log,
                                      pauseState::Clock now = {});

// The longest pause a user can set (the policy's pause length is at most this).
inline constexpr std::chrono::minutes kMaxUserPause{240};

// "Paused by IT", then " (" by ")" and ": " reason when they are not empty after trimming; cut to 200
// characters.
std::string remotePauseReason(std::string_view by, std::string_view reason);

// The pause members of a heartbeat answer.
struct RemotePause {
  std::optional<SystemTime> until;
  std::string by;
  std::string reason;
  bool resumed = false;
};

// Applies a heartbeat answer: logs "remote_pause_store" (error: error) when the file could not be written,
// "protection_paused_by_admin" (warning: until) or "protection_resumed_by_admin" (info), and calls wake
// (the heartbeat's wake-up, so the platform learns the new state at once) on either change.
Outcome applyRemotePause(pauseState& state, const RemotePause& ack, const Logger& log,
                         const std::function<void()>& wake);

// The code points of a UTF-8 text (bytes that do not begin a character are not counted).
size_t CodePoints(std::string_view s);
// The first n code points.
std::string FirstCodePoints(std::string_view s, size_t n);

}  // namespace ambertide::pause
