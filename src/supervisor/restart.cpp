#include "supervisor/restart.h"

#include <algorithm>

namespace ambertide::supervisor {

Duration RestartPolicy::Next(const End& end) {
  Duration wait = (end.started && end.exit_code == kExitRestart) ? Duration::zero() : delay_;
  if (end.ran >= stable_after_) {
    delay_ = backoff_;
  } else if (wait > Duration::zero()) {
    delay_ = std::min(delay_ * 2, max_);
  }
  return wait;
}

}  // namespace ambertide::supervisor
