// The run loop's developer-tools tasks: the developer-tools environment keeper (machine environment
// variables that route command-line tools through the agent and trust the organization CA) and the
// coding-assistant hooks keeper (the agent's hook entries in every logged-on user's assistant settings).
// The run loop builds them once the policy syncer exists, starts their tasks with the other background
// tasks, and reads them back for the status, the heartbeat and the heartbeat's policy wake-up.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "agent/task_group.h"
#include "base/ctx.h"
#include "base/logger.h"
#include "codinghooks/keeper.h"
#include "config/config.h"
#include "devenv/keeper.h"
#include "devenv/machine_env.h"
#include "heartbeat/repairs.h"
#include "platform/registry.h"
#include "policy/syncer.h"

namespace ambertide::agent {

class DeveloperTools {
 public:
  struct Deps {
    std::filesystem::path dir;  // the agent directory
    std::string listen;         // the steering proxy's configured listen address
    platform::Registry* registry = nullptr;
    // The configuration in force (policies change "developer_tools" and "fail_mode").
    std::function<std::shared_ptr<const config::Config>()> cfg;
    policy::Syncer* syncer = nullptr;       // absent: hooks are off
    heartbeat::Repairs* repairs = nullptr;  // absent: restorations are not counted
    // The agent executable the hook entries run; an error runs the agent without hooks keeper.
    std::function<Result<std::filesystem::path>()> executable;
    Logger log;
  };

  explicit DeveloperTools(Deps deps);
  DeveloperTools(const DeveloperTools&) = delete;
  DeveloperTools& operator=(const DeveloperTools&) = delete;

  // Starts the environment keeper's loop and, when the executable is known, the hooks keeper's.
  void Start(const Ctx& tasks, TaskGroup& group);

  // The environment keeper's last run failed (the status's developer_tools row).
  bool devenvFailed() const;
  // The hooks keeper's status per tool for the heartbeat; empty without a keeper or before its first sync.
  std::map<std::string, std::string> hooksStatus() const;
  // A heartbeat brought a new policy version.
  void WakeHooks();

  // What the hooks keeper is asked to keep now.
  codinghooks::Spec HooksSpec() const;

 private:
  Deps d_;
  std::unique_ptr<devenv::Registry> machine_env_;
  std::unique_ptr<devenv::Windows> env_;
  devenv::Keeper devenv_;
  std::filesystem::path agent_;
  std::unique_ptr<codinghooks::Keeper> hooks_;
};

}  // namespace ambertide::agent
