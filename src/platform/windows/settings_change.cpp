#include "platform/settings_change.h"

#include "platform/windows/win_util.h"

namespace ambertide::platform {

// Programs started afterwards see the changed machine environment once Explorer has re-read it.
void BroadcastEnvironmentChange() {
  DWORD_PTR result = 0;
  SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Environment"),
                      SMTO_ABORTIFHUNG, 5000, &result);
}

}  // namespace ambertide::platform
