// The heartbeat's wake-up queue: filled by whoever wants a heartbeat now (a control event from the
// platform, an administrator's pause), emptied by the heartbeat task while it waits for its next period.
#pragma once

#include "base/wake_slot.h"

namespace ambertide::heartbeat {

class WakeQueue : public WakeSlot {
 public:
  bool TryWake() { return TryPut(); }
};

}  // namespace ambertide::heartbeat
