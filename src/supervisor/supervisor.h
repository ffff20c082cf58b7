// The supervisor keeps the public proxy address answering at every moment while the agent runs as its
// child on a private loopback port: it owns the public socket, relays each connection to the child, and
// while no child can take it (start-up, crash, restart after an update) answers itself with the last PAC it
// saw and a "restarting" refusal. It restarts the child with a growing delay, learns the child's address
// from the child's announcements, stops the child by closing its standard input, and calls Restore (the
// system proxy) only when it stops for good.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/ctx.h"
#include "base/error.h"
#include "base/logger.h"
#include "platform/child_process.h"

namespace ambertide::supervisor {

// The cause of the supervisor's own cancellation when the child announced another public address: the
// configuration changed, and the service restarts so that a new supervisor takes the new address.
inline constexpr ErrorId kErrPublicMismatch{"supervisor: the agent listens for another public address"};

class Supervisor {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = Clock::duration;

  Supervisor();
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  std::string Public;                               // the public listen address (required)
  std::filesystem::path CacheFile;                  // "pac-cache.pac" (required)
  std::function<platform::ChildCommand()> Command;  // the child's command (required)
  std::function<void()> Restore;                    // called when the supervisor stops normally
  // Called after a child run that ended on its own (not by the supervisor's stop) with its exit code, or
  // none when it could not be started; before the restart delay. May be empty.
  std::function<void(std::optional<int> exit_code)> ChildEnded;
  Logger Log;                                       // discards by default
  Duration Backoff = std::chrono::seconds(1);       // initial and reset restart delay
  Duration MaxBackoff = std::chrono::seconds(30);   // upper limit of the restart delay
  Duration StableAfter = std::chrono::seconds(60);  // a child that ran this long resets the delay
  Duration PollEvery = std::chrono::seconds(5);     // PAC poll period
  Duration StopTimeout = std::chrono::seconds(15);  // from closing the child's input to killing it

  // Seams for tests of the restart timing: the clock that measures how long a child ran, and the wait
  // before the next start (answers whether ctx was cancelled first).
  std::function<Clock::time_point()> Now;
  std::function<bool(const Ctx& ctx, Duration wait)> Wait;

  // Listens on TCP at Public.
  Status Listen();
  // The address actually listened on (after Listen; useful with port 0).
  std::string Addr() const;
  // Runs until cancel fires (then Restore is called and the result is success) or until the child announced
  // another public address (kErrPublicMismatch, nothing restored). Runs once per Supervisor.
  Status Run(const Ctx& cancel);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ambertide::supervisor
