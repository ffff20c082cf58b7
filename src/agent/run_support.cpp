#include "agent/run_support.h"

#include <chrono>

#include "diag/log_sinks.h"
#include "pause/user.h"

namespace ambertide::agent {

RunSupport::RunSupport(Deps deps)
    : d_(std::move(deps)),
      pause_(pause::openPause(d_.dir, d_.log)),
      code_check_(std::make_shared<pause::CodeCheck>(d_.dir)) {
  const config::Config& cfg = *d_.cfg;
  if (!cfg.Server.empty() && !cfg.Key.empty()) {
    std::string server = cfg.Server;
    while (!server.empty() && server.back() == '/') server.pop_back();
    outbox_ = std::make_shared<report::Outbox>(report::Outbox::Params{
        .Dir = d_.dir, .Server = server, .Key = cfg.Key, .Http = d_.http, .Log = d_.log});
  }
}

std::function<bool()> RunSupport::Paused() const { return pause::PausedHook(pause_); }

pause::ActivePause RunSupport::ActiveNow() const { return pause_->Active(pause_->Now()); }

std::function<std::optional<PauseView>()> RunSupport::PauseNow() const {
  return [state = pause_]() -> std::optional<PauseView> {
    pause::ActivePause a = state->Active(state->Now());
    if (!a.active) return std::nullopt;
    return PauseView{.until = a.until, .reason = a.reason};
  };
}

SupportDeps RunSupport::BackendDeps() const {
  return SupportDeps{.pause = pause_,
                     .code_check = code_check_,
                     .outbox = outbox_,
                     .dir = d_.dir,
                     .log_file = d_.dir / diag::kLogFileName,
                     .wake_heartbeat = d_.wake_heartbeat};
}

void RunSupport::ApplyRemotePause(const heartbeat::Ack& ack) {
  pause::applyRemotePause(*pause_,
                          pause::RemotePause{.until = ack.remote_pause_until,
                                             .by = ack.remote_pause_by,
                                             .reason = ack.remote_pause_reason,
                                             .resumed = ack.remote_pause_resumed},
                          d_.log, d_.wake_heartbeat);
}

void RunSupport::StartUploader(remotediag::Uploader::BuildFn bundle, TaskGroup& group) {
  if (d_.cfg->Server.empty()) return;
  std::string server = d_.cfg->Server;
  while (!server.empty() && server.back() == '/') server.pop_back();
  uploader_ = std::make_shared<remotediag::Uploader>(remotediag::Uploader::Params{
      .Server = server,
      .Key = d_.cfg->Key,
      .Http = d_.http,
      .Build = std::move(bundle),
      .Log = d_.log,
      .Spawn = [&group](std::function<void()> task) { group.Go(std::move(task)); },
  });
}

void RunSupport::HandleDiagnostics(const Ctx& ctx, const std::string& request_id) {
  if (uploader_ && !request_id.empty()) uploader_->Handle(ctx, request_id);
}

void RunSupport::StartOutbox(const Ctx& tasks, TaskGroup& group) {
  if (!outbox_) return;
  group.Go([outbox = outbox_, tasks] {
    (void)outbox->Flush(tasks);
    outbox->Run(tasks);
  });
}

}  // namespace ambertide::agent
