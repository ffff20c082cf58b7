// Whether and how a Linux process may start a child as another user: the decision behind RunAsUser,
// kept pure so that it is tested without root.
#pragma once

#include <cstdint>

namespace ambertide::platform {

enum class UserSwitch {
  kSelf,    // the child runs as this process already does (the user is this process's user)
  kSwitch,  // root: the child drops to the user's uid, gid and groups before it runs
  kRefuse,  // neither: an unprivileged process cannot act as another user
};

inline UserSwitch DecideUserSwitch(uint32_t euid, uint32_t target_uid) {
  if (target_uid == euid) return UserSwitch::kSelf;
  if (euid == 0) return UserSwitch::kSwitch;
  return UserSwitch::kRefuse;
}

}  // namespace ambertide::platform
