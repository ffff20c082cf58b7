#include "platform/settings_change.h"

namespace ambertide::platform {

// New processes on Linux read the stand-in registry themselves; there is nobody to tell.
void BroadcastEnvironmentChange() {}

}  // namespace ambertide::platform
