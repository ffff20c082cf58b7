// What the agent backend's pause, resume, report and bundle operations work with: the pause state and the
// pause-code check, the support-report outbox, and where the log and the pause secret live. The run loop
// fills it (run_support.h); every member may be absent, and the operation then answers not_managed.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "pause/code_check.h"
#include "pause/state.h"
#include "report/outbox.h"

namespace ambertide::agent {

struct SupportDeps {
  std::shared_ptr<pause::pauseState> pause;
  std::shared_ptr<pause::CodeCheck> code_check;
  // Only when the configuration names a platform server and has a device key.
  std::shared_ptr<report::Outbox> outbox;
  // The agent directory, which holds the pause secret that bundles scrub.
  std::filesystem::path dir;
  // "agent.log", the log a bundle carries.
  std::filesystem::path log_file;
  // Wakes the heartbeat without waiting (an entry already waiting is enough); absent: no heartbeat.
  std::function<void()> wake_heartbeat;
};

}  // namespace ambertide::agent
