// Delivery of the tray's notifications (Notifier, notify's Sender): shows one notification and says whether
// that worked; a click on a notification that names an activity event calls the activation function with
// the event's number, which opens the notice window. On Linux: org.freedesktop.Notifications on the
// session bus.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"
#include "tray/notify/notify.h"

namespace ambertide::tray::shell {

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Status Send(const notify::Notification& n) = 0;
};

using OnActivate = std::function<void(int64_t event)>;

}  // namespace ambertide::tray::shell
