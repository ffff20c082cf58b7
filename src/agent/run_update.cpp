#include "agent/run_update.h"

#include <charconv>

#include "platform/env.h"
#include "update/setup.h"

namespace ambertide::agent {

std::chrono::seconds updateCommitAfter() {
  auto text = platform::Getenv("AMBERTIDE_UPDATE_COMMIT_SECONDS");
  if (!text || text->empty()) return kUpdateCommitAfter;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size() || n < 1 || n > kUpdateCommitAfter.count()) {
    return kUpdateCommitAfter;
  }
  return std::chrono::seconds(n);
}

StartedUpdater startUpdater(const config::Config& cfg, std::string_view version,
                            std::shared_ptr<net::HttpClient> http, const Logger& log) {
  update::UpdaterSettings s;
  s.UpdateURL = cfg.UpdateURL;
  s.Server = cfg.Server;
  s.DeviceKey = cfg.Key;
  s.Version = std::string(version);
  s.HTTP = std::move(http);
  s.Log = &log;
  StartedUpdater out{.updater = update::NewUpdater(s)};
  if (!out.updater) return out;
  update::StartCheck check = out.updater->OnStart();
  if (check.error) log.Error("update_start_check", {{"error", *check.error}});
  if (check.rolled_back) {
    log.Warn("update_rolled_back", {{"version", version}});
    out.restart = true;
  }
  return out;
}

void startUpdateTasks(const Ctx& tasks, TaskGroup& workers, update::Updater& updater,
                      std::chrono::minutes period, std::chrono::seconds commit_after, const Logger& log,
                      std::function<void()> on_installed) {
  workers.Go([tasks, &updater, commit_after, log] {
    if (tasks.WaitFor(commit_after)) return;
    if (auto st = updater.Commit(); !st) log.Error("update_commit", {{"error", st.error()}});
  });
  workers.Go([tasks, &updater, period, on_installed = std::move(on_installed)] {
    updater.Run(tasks, period, [&on_installed](const std::string&) { on_installed(); });
  });
}

}  // namespace ambertide::agent
