#include "pause/state.h"

#include <boost/json/value.hpp>
#include <system_error>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "platform/atomic_file.h"

namespace ambertide::pause {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

std::string TimeText(SystemTime t) { return IsZero(t) ? std::string(kZeroTimeText) : FormatRFC3339Nano(t); }

json::ObjectDecoder::Setter TimeField(std::string_view key, SystemTime* out) {
  return [key = std::string(key), out](const bj::value& v) -> Status {
    if (!v.is_string()) return std::unexpected(json::TypeError(v, key, "time"));
    std::string_view s = v.get_string();
    // The zero time (year 1, any fraction or offset) lies outside what the clock can hold.
    if (s.starts_with("0001-01-01T")) {
      *out = SystemTime{};
      return Ok();
    }
    auto t = ParseRFC3339(s);
    if (!t) return Fail(key + ": not an RFC 3339 time the agent can hold");
    *out = *t;
    return Ok();
  };
}

}  // namespace

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::string FirstCodePoints(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return std::string(s.substr(0, i));
      ++count;
    }
  }
  return std::string(s);
}

std::string EncodePauseFile(const PauseFile& f) {
  json::Writer w;
  w.BeginObject();
  w.Key("reason").String(f.reason);
  w.Key("remote").Bool(f.remote);
  w.Key("remote_seen").String(TimeText(f.remote_seen));
  w.Key("until").String(TimeText(f.until));
  w.EndObject();
  return w.Take();
}

Result<PauseFile> DecodePauseFile(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return std::unexpected(v.error());
  PauseFile f;
  json::ObjectDecoder d;
  d.String("reason", &f.reason)
      .Bool("remote", &f.remote)
      .Custom("remote_seen", TimeField("remote_seen", &f.remote_seen))
      .Custom("until", TimeField("until", &f.until));
  if (auto st = d.Decode(*v, json::DecodeOptions{.allow_unknown = true}); !st)
    return std::unexpected(st.error());
  if (CodePoints(f.reason) > kMaxReason) f.reason = FirstCodePoints(f.reason, kMaxReason);
  return f;
}

pauseState::pauseState(fs::path path, PauseFile initial, Clock now)
    : path_(std::move(path)), now_(std::move(now)), f_(std::move(initial)) {}

SystemTime pauseState::Now() const { return now_ ? now_() : std::chrono::system_clock::now(); }

ActivePause pauseState::Active(SystemTime now) const {
  std::lock_guard lock(mu_);
  if (!ActiveLocked(now)) return {};
  return ActivePause{.until = f_.until, .reason = f_.reason, .active = true, .remote = f_.remote};
}

bool pauseState::Paused() const {
  SystemTime now = Now();
  std::lock_guard lock(mu_);
  return ActiveLocked(now);
}

Status pauseState::set(SystemTime until, std::string reason) {
  std::lock_guard lock(mu_);
  f_.until = until;
  f_.reason = std::move(reason);
  f_.remote = false;
  return SaveLocked();
}

RemoteResult pauseState::applyRemote(std::optional<SystemTime> until, std::string reason, bool resumed,
                                     SystemTime now) {
  std::lock_guard lock(mu_);
  bool active = ActiveLocked(now);
  auto clear = [&] {
    f_.until = SystemTime{};
    f_.reason.clear();
    f_.remote = false;
    return RemoteResult{Outcome::kResumedByAdmin, SaveLocked()};
  };
  if (resumed && active) return clear();
  if (until && *until > now && *until != f_.remote_seen) {
    f_.until = *until;
    f_.reason = std::move(reason);
    f_.remote = true;
    f_.remote_seen = *until;
    return RemoteResult{Outcome::kPausedByAdmin, SaveLocked()};
  }
  if (!until && f_.remote && active) return clear();
  return RemoteResult{};
}

Status pauseState::save() {
  std::lock_guard lock(mu_);
  return SaveLocked();
}

Status pauseState::SaveLocked() {
  if (IsZero(f_.until) && IsZero(f_.remote_seen)) {
    std::error_code ec;
    if (!fs::remove(path_, ec) && ec && ec != std::errc::no_such_file_or_directory) {
      return Fail("remove " + path_.string() + ": " + ec.message());
    }
    return Ok();
  }
  return platform::WriteFileAtomic(path_, EncodePauseFile(f_), platform::TempName::kDotTmp,
                                   platform::kOwnerOnly);
}

PauseFile pauseState::Snapshot() const {
  std::lock_guard lock(mu_);
  return f_;
}

std::shared_ptr<pauseState> openPause(const fs::path& dir, const Logger& log, pauseState::Clock now) {
  fs::path path = dir / kPauseFile;
  auto empty = [&] { return std::make_shared<pauseState>(path, PauseFile{}, now); };
  std::error_code ec;
  if (!fs::exists(path, ec)) return empty();
  auto text = platform::ReadFile(path);
  if (!text) {
    log.Warn("pause_state_unreadable", {{"error", text.error()}});
    return empty();
  }
  auto f = DecodePauseFile(*text);
  if (!f) {
    log.Warn("pause_state_unreadable", {{"error", f.error().Wrap(std::string(kPauseFile))}});
    return empty();
  }
  auto state = std::make_shared<pauseState>(path, *f, now);
  SystemTime at = state->Now();
  // A user pause cannot reach further than the longest pause length; a file that says otherwise was not
  // written by the agent.
  if (!f->remote && !IsZero(f->until) && f->until > at + kMaxUserPause + std::chrono::minutes(1)) {
    log.Warn("pause_state_unreadable",
             {{"error", std::string(kPauseFile) + ": a user pause until " + FormatRFC3339(f->until) +
                            " is longer than a user can pause"}});
    return empty();
  }
  ActivePause active = state->Active(at);
  if (active.active) {
    log.Warn("pause_restored", {{"until", FormatRFC3339(active.until)}, {"remote", active.remote}});
  }
  return state;
}

std::string remotePauseReason(std::string_view by, std::string_view reason) {
  std::string out = "Paused by IT";
  by = TrimSpace(by);
  reason = TrimSpace(reason);
  if (!by.empty()) out.append(" (").append(by).append(")");
  if (!reason.empty()) out.append(": ").append(reason);
  if (CodePoints(out) > kMaxReason) out = FirstCodePoints(out, kMaxReason);
  return out;
}

Outcome applyRemotePause(pauseState& state, const RemotePause& ack, const Logger& log,
                         const std::function<void()>& wake) {
  std::string reason = remotePauseReason(ack.by, ack.reason);
  RemoteResult r = state.applyRemote(ack.until, std::move(reason), ack.resumed, state.Now());
  if (!r.saved) log.Error("remote_pause_store", {{"error", r.saved.error()}});
  if (r.outcome == Outcome::kPausedByAdmin) {
    log.Warn("protection_paused_by_admin", {{"until", FormatRFC3339(state.Snapshot().until)}});
    if (wake) wake();
  } else if (r.outcome == Outcome::kResumedByAdmin) {
    log.Info("protection_resumed_by_admin");
    if (wake) wake();
  }
  return r.outcome;
}

}  // namespace ambertide::pause
