// The platform's icon and notification service, as the menu process and -test-notification create them.
#pragma once

#include <memory>

#include "base/error.h"
#include "tray/shell/notifier.h"
#include "tray/shell/tray_icon.h"

namespace ambertide::tray::shell {

// The notification-area icon; fails when the desktop offers none (no session bus).
Result<std::unique_ptr<TrayIcon>> NewTrayIcon();

// The notification sender: writes the notification image into the local application data folder and
// connects to the desktop's notification service. on_activate runs (on a thread of its own) when the user
// clicks a notification that names an event.
Result<std::unique_ptr<Notifier>> NewNotifier(OnActivate on_activate);

}  // namespace ambertide::tray::shell
