// The background installer: while the agent runs it keeps the agent's hook entries in every logged-on
// user's coding-assistant settings as the policy asks (writing them again when a user or tool removed or
// changed them, which counts as a repair), removes them when the policy no longer asks for them, and keeps
// the per-tool status the heartbeat reports. The state file "coding-hooks.json" records what was installed
// for whom, so that a sync tells a restoration from an update and RemoveAll can tell what is left.
//
// Wiring in the agent: build it with Dir = the agent directory, Users = LocalUsers, Apply = ApplyAs(agent
// executable), OnTamper = a repair of kind "coding_agent_hooks", Reachable = whether the user can reach the
// local API; start Run on a thread of its own with the run loop's task context, a spec function (policy's
// mode and tools, the executable, fail closed unless fail_mode is "open") and kSyncPeriod; call Wake when
// a heartbeat brought a new policy version; Status() gives the heartbeat's "coding_agent_hooks".
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/ctx.h"
#include "base/error.h"
#include "base/logger.h"
#include "codinghooks/child.h"
#include "codinghooks/installer.h"
#include "codinghooks/users.h"

namespace ambertide::codinghooks {

inline constexpr std::string_view kStateFile = "coding-hooks.json";
inline constexpr std::chrono::seconds kSyncPeriod{60};
inline constexpr std::chrono::seconds kApplyTimeout{30};
inline constexpr size_t kMaxUsers = 256;
inline constexpr ErrorId kErrHooksLeft{"codinghooks: some users' files still hold the agent's hooks"};

// Tool -> off, none, installed, partial, failed.
using StatusMap = std::map<std::string, std::string>;
// Profile directory + NUL + tool -> the command line installed there.
using State = std::map<std::string, std::string>;

std::string StateKey(const std::filesystem::path& home, std::string_view tool);
// An unreadable file is an empty state.
State LoadState(const std::filesystem::path& dir);
// Deletes the file when the state is empty.
Status SaveState(const std::filesystem::path& dir, const State& state);
// The state file's JSON; exposed for tests and fuzzing.
std::string EncodeState(const State& state);
Result<State> DecodeState(std::string_view text);

class Keeper {
 public:
  struct Options {
    std::filesystem::path Dir;
    std::function<UsersResult()> Users;
    ApplyFunc Apply;
    std::function<void()> OnTamper;              // may be empty
    std::function<bool(const User&)> Reachable;  // may be empty
    std::optional<Logger> Log;                   // lines are discarded without one
  };

  explicit Keeper(Options opts) : o_(std::move(opts)) {}

  // Syncs at once, then on every wake and every interval until ctx ends. Blocks: run it on its own thread.
  void Run(const Ctx& ctx, const std::function<Spec()>& spec, std::chrono::steady_clock::duration interval);
  // Asks the running loop for a sync now; a wake while one is pending is dropped.
  void Wake();
  StatusMap Sync(const Ctx& ctx, const Spec& spec);
  // Removes the agent's entries for every logged-on user; kErrHooksLeft when the state still lists some.
  ::ambertide::Status RemoveAll(const Ctx& ctx, const std::string& agent);
  // The last status map; nullopt before the first sync.
  std::optional<StatusMap> Status() const;

 private:
  StatusMap FullSync(const Ctx& ctx, const Spec& spec);
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs) const {
    if (o_.Log) o_.Log->Warn(msg, attrs);
  }

  Options o_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool wake_ = false;
  std::optional<StatusMap> status_;
};

}  // namespace ambertide::codinghooks
