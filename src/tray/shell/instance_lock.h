// Single-instance locks (InstanceLock): at most one process of a login session holds a lock name (the menu
// process "tray", one window per mode). The lock is held as long as its object lives and is never waited
// for. On Linux: an flock on a file per lock name under $XDG_RUNTIME_DIR (the user's session directory), or
// under the machine root when that is unset.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"

namespace ambertide::tray::shell {

class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

enum class LockOutcome {
  kHeld,    // this process holds the lock
  kTaken,   // another process of the session holds it: exit at once
  kNoLock,  // the lock could not be created: carry on without one
};

struct Locked {
  LockOutcome outcome = LockOutcome::kNoLock;
  std::unique_ptr<InstanceLock> lock;  // set when held
  Error error{""};                     // why, for kNoLock
};

// Takes the lock "Ambertide-" + name.
Locked LockNamed(std::string_view name);

}  // namespace ambertide::tray::shell
