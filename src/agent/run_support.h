// The run loop's share of pauses, support reports and diagnostics: it opens the pause state (so that a pause
// survives restarts) and the pause-code check, gives the steering proxy, the hook check, the status and the
// heartbeat their view of the pause, applies an administrator's pause from each heartbeat answer, creates
// the support-report outbox and runs its sending task, and answers the platform's diagnostics requests with
// the backend's bundle.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/backend.h"
#include "agent/task_group.h"
#include "base/ctx.h"
#include "base/logger.h"
#include "config/config.h"
#include "heartbeat/report.h"
#include "net/http_client.h"
#include "pause/code_check.h"
#include "pause/state.h"
#include "remotediag/uploader.h"
#include "report/outbox.h"

namespace ambertide::agent {

class RunSupport {
 public:
  struct Deps {
    std::filesystem::path dir;  // the agent directory
    std::shared_ptr<const config::Config> cfg;
    Logger log;
    std::shared_ptr<net::HttpClient> http;
    // Wakes the heartbeat without waiting; absent: no heartbeat.
    std::function<void()> wake_heartbeat;
  };

  explicit RunSupport(Deps deps);

  // Whether protection is paused now: the steering proxy's Paused hook and the hook check's `paused`.
  std::function<bool()> Paused() const;
  // The pause in force now, as the status shows it (none when there is none); it keeps the state alive.
  std::function<std::optional<PauseView>()> PauseNow() const;
  // The pause in force now, for the heartbeat report.
  pause::ActivePause ActiveNow() const;

  // The backend's pause, resume, report and bundle inputs.
  SupportDeps BackendDeps() const;

  // Applies the pause members of a heartbeat answer (first of all its effects).
  void ApplyRemotePause(const heartbeat::Ack& ack);

  // With a platform server: answers diagnostics requests with bundles built by `bundle` on tasks of group.
  void StartUploader(remotediag::Uploader::BuildFn bundle, TaskGroup& group);
  // A heartbeat answer's diagnostics request (ignored without an uploader).
  void HandleDiagnostics(const Ctx& ctx, const std::string& request_id);

  // With an outbox: sends what earlier runs left waiting at once, then every minute, until tasks ends.
  void StartOutbox(const Ctx& tasks, TaskGroup& group);

 private:
  Deps d_;
  std::shared_ptr<pause::pauseState> pause_;
  std::shared_ptr<pause::CodeCheck> code_check_;
  std::shared_ptr<report::Outbox> outbox_;
  std::shared_ptr<remotediag::Uploader> uploader_;
};

}  // namespace ambertide::agent
