// When the supervisor starts its agent child again: at once after the child asked for a restart (exit code
// 75), otherwise after a delay that doubles with every quick failure up to a limit and returns to its
// start value once a child ran long enough. Plain code, no clock of its own.
#pragma once

#include <chrono>

namespace ambertide::supervisor {

inline constexpr int kExitRestart = 75;

using Duration = std::chrono::steady_clock::duration;

class RestartPolicy {
 public:
  RestartPolicy(Duration backoff, Duration max_backoff, Duration stable_after)
      : backoff_(backoff), max_(max_backoff), stable_after_(stable_after), delay_(backoff) {}

  // How a child ended: it could not be started, or it exited with a code.
  struct End {
    bool started = true;
    int exit_code = 0;
    Duration ran{};  // from its start to its end
  };

  // The wait before the next start. The delay for later starts is updated after the wait was chosen, so a
  // child that ran long still waits the delay in effect before it.
  Duration Next(const End& end);

  Duration delay() const { return delay_; }

 private:
  Duration backoff_;
  Duration max_;
  Duration stable_after_;
  Duration delay_;
};

}  // namespace ambertide::supervisor
