// Telling running programs that machine settings changed. On Windows a WM_SETTINGCHANGE for "Environment"
// is broadcast to all top-level windows (SendMessageTimeoutW, SMTO_ABORTIFHUNG, 5000 ms) so that programs
// started afterwards see new machine environment variables; Linux has no such broadcast (new processes
// read the stand-in registry themselves), so there it does nothing.
#pragma once

namespace ambertide::platform {

void BroadcastEnvironmentChange();

}  // namespace ambertide::platform
