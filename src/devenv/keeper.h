// The developer-tools environment keeper: while the configuration's developer_tools is on, command-line
// tools, SDKs and runtimes are pointed at the agent's proxy and at a CA bundle that holds the system's
// roots plus the organization CA; when it is off, what was there before is put back. Also the
// "developer_tools" row of the agent's status.
//
// Wiring in the agent: Keeper{Dir = agent directory, Listen = configuration's listen address, CAPath =
// org-ca.pem, Env = Windows(machineEnv(registry), devenv-state.json)}; run keepDevEnv on a thread of its own
// with the run loop's task context; the status calls DeveloperToolsCheck; the uninstall cleanup calls
// Windows::Remove with the same state file.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/ctx.h"
#include "base/error.h"
#include "base/logger.h"
#include "devenv/machine_env.h"

namespace ambertide::devenv {

inline constexpr std::string_view kBundleFile = "dev-ca-bundle.pem";
inline constexpr std::string_view kNoProxy =
    "localhost,127.0.0.1,::1,.local,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16";
inline constexpr std::chrono::minutes kDefaultRefresh{30};
inline constexpr std::chrono::seconds kStepPeriod{60};
inline constexpr ErrorId kErrNoRoots{"devenv: the system's root certificates can't be read"};

// The system's roots as PEM (the machine's trusted-root store).
Result<std::string> systemRoots();

class Keeper {
 public:
  using Clock = std::chrono::system_clock;

  std::filesystem::path Dir;
  std::string Listen;
  std::filesystem::path CAPath;
  Env* EnvWriter = nullptr;
  std::function<Result<std::string>()> SystemRoots;  // systemRoots when empty
  Clock::duration Refresh{};                         // kDefaultRefresh when zero

  Status Sync(bool on, Clock::time_point now);
  // Whether the variables are set, and the last run's error.
  std::pair<bool, std::optional<Error>> State() const;

 private:
  Status apply();

  mutable std::mutex mu_;
  bool on_ = false;
  std::optional<Error> err_;
  Clock::time_point built_{};
  std::string bundle_ok_;  // SHA-256 of the last bundle written
};

// Runs a step at once and then every 60 seconds until ctx ends (blocks: run it on its own thread).
void keepDevEnv(const Ctx& ctx, Keeper& keeper, const std::function<bool()>& developer_tools,
                const Logger& log);

// One row of the agent's status.
struct Check {
  std::string state;   // info, warn
  std::string detail;  // on, env_failed
};
// The "developer_tools" row: none while developer tools are off.
std::optional<Check> DeveloperToolsCheck(bool developer_tools, const Keeper& keeper);

}  // namespace ambertide::devenv
