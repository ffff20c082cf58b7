// The update trigger: filled by the local API's "check_update", emptied by the update loop while it waits
// for its next check.
#pragma once

#include "base/wake_slot.h"

namespace ambertide::update {

using Trigger = WakeSlot;

}  // namespace ambertide::update
