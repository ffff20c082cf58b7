// The run loop's side of automatic updates: the updater for the configuration, its start check before
// anything else is built (a rollback restarts the agent on the previous executable), the confirmation of
// the running version after a minute of uptime, and the update loop whose installation restarts the agent.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "agent/task_group.h"
#include "base/ctx.h"
#include "base/logger.h"
#include "config/config.h"
#include "net/http_client.h"
#include "update/updater.h"

namespace ambertide::agent {

// The uptime after which the running version is confirmed.
inline constexpr std::chrono::seconds kUpdateCommitAfter{60};

// The confirmation delay: kUpdateCommitAfter, or shorter for tests through the environment variable
// AMBERTIDE_UPDATE_COMMIT_SECONDS (whole seconds, 1 up to the default; anything else is ignored).
std::chrono::seconds updateCommitAfter();

struct StartedUpdater {
  std::unique_ptr<update::Updater> updater;  // none: updates are off for this agent
  bool restart = false;                      // this start rolled a failed release back: exit 75
};

// Builds the updater for the configuration (platform offers with the device key when it names a server)
// and runs its start check with the running version: an error logs "update_start_check" and is ignored, a
// rollback logs "update_rolled_back" and asks for the restart.
StartedUpdater startUpdater(const config::Config& cfg, std::string_view version,
                            std::shared_ptr<net::HttpClient> http, const Logger& log);

// The two update tasks on workers: after commit_after (unless tasks ends first) the running version is
// confirmed ("update_commit" on failure); the update loop with the configured period calls on_installed
// after an installation.
void startUpdateTasks(const Ctx& tasks, TaskGroup& workers, update::Updater& updater,
                      std::chrono::minutes period, std::chrono::seconds commit_after, const Logger& log,
                      std::function<void()> on_installed);

}  // namespace ambertide::agent
