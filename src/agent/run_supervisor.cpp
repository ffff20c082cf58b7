// runSupervisor: the agent's wiring of the supervisor. The public address comes from the configuration's
// "listen"; the child is this same executable with the supervisor's own arguments and "-supervised -bind
// 127.0.0.1:0"; what the supervisor restores at its stop is the system proxy recorded in the agent
// directory. Its log lines carry component "supervisor" and go to the same standard error as the child's.
#include <filesystem>

#include "agent/entry.h"
#include "agent/run_agent.h"
#include "base/logger.h"
#include "base/version.h"
#include "platform/host.h"
#include "platform/registry.h"
#include "supervisor/pac_cache.h"
#include "supervisor/supervisor.h"
#include "sysproxy/wininet.h"
#include "update/swap.h"

namespace ambertide::agent {

namespace fs = std::filesystem;

int runSupervisor(const Ctx& cancel, std::span<const std::string> args) {
  Logger log = Logger().With({{"component", "supervisor"}});
  fs::path config = configPath(args);
  fs::path dir = config.has_parent_path() ? config.parent_path() : fs::path(".");
  auto exe = platform::ExecutablePath();
  if (!exe) {
    log.Error("executable", {{"error", exe.error()}});
    return kExitFailure;
  }

  supervisor::Supervisor sup;
  sup.Public = publicListen(config);
  sup.CacheFile = dir / supervisor::kPacCacheFile;
  sup.Log = log;
  sup.Restore = [dir, log] {
    auto reg = platform::OpenRegistry();
    sysproxy::restoreLeftoverProxy(dir / sysproxy::kStateFile, log, *reg);
  };
  std::vector<std::string> child_args(args.begin(), args.end());
  for (const char* extra : {"-supervised", "-bind", "127.0.0.1:0"}) child_args.emplace_back(extra);
  // A new release that crashes before its own start check never counts its starts: the supervisor counts
  // them for it (the record's count taken before each start), so that it is rolled back all the same.
  auto attempts_before = std::make_shared<std::optional<int64_t>>();
  sup.Command = [program = *exe, child_args, attempts_before] {
    *attempts_before = update::PendingAttempts(program);
    return platform::ChildCommand{program, child_args};
  };
  sup.ChildEnded = [program = *exe, attempts_before, log](std::optional<int> code) {
    if (code == kExitOK || code == kExitRestart) return;
    update::StartCheck check = update::CountFailedStart(program, *attempts_before);
    if (check.error) log.Error("update_start_check", {{"error", *check.error}});
    if (check.rolled_back) log.Warn("update_rolled_back", {{"version", kVersion}});
  };

  if (auto st = sup.Listen(); !st) {
    log.Error("listen", {{"error", st.error()}, {"listen", sup.Public}});
    return kExitFailure;
  }
  log.Info("started", {{"version", kVersion}, {"listen", sup.Public}});
  auto st = sup.Run(cancel);
  if (!st) {
    // The configuration names another address now: the service restarts and a new supervisor takes it.
    if (Is(st.error(), supervisor::kErrPublicMismatch)) return kExitRestart;
    log.Error("supervisor", {{"error", st.error()}});
    return kExitFailure;
  }
  return kExitOK;
}

}  // namespace ambertide::agent
