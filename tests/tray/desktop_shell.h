// A desktop for tray tests, on a private D-Bus session bus that the test starts: the shell's
// StatusNotifierWatcher (records the items that register), the notification service (records every
// Notify, emits ActionInvoked on demand), and a client that reads the icon, tooltip and menu an item
// publishes and clicks its items as a panel would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "harness/process.h"

namespace ambertide::harness {

// dbus-daemon --session with its own configuration, listening in dir.
class PrivateBus {
 public:
  static Result<std::unique_ptr<PrivateBus>> Start(const std::filesystem::path& dir);
  static bool Installed();
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string address_;
};

struct Shown {
  uint32_t id = 0;
  std::string app_name;
  std::string icon;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;
  int32_t expire_ms = 0;
};

struct MenuEntry {
  int32_t id = 0;
  std::string type;  // "separator" or empty
  std::string label;
  std::string tooltip;  // accessible-desc
  bool enabled = true;
  bool visible = true;
};

class DesktopShell {
 public:
  // Takes org.kde.StatusNotifierWatcher and org.freedesktop.Notifications on the bus.
  static Result<std::unique_ptr<DesktopShell>> Start(const std::string& address);
  ~DesktopShell();

  // The service names registered with the watcher so far.
  std::vector<std::string> Items() const;
  std::optional<std::string> WaitForItem(std::chrono::milliseconds timeout);

  std::vector<Shown> Notifications() const;
  // Waits until pred holds for the notifications shown so far.
  bool WaitForNotifications(const std::function<bool(const std::vector<Shown>&)>& pred,
                            std::chrono::milliseconds timeout);
  // The user clicks a notification.
  Status InvokeAction(uint32_t id, const std::string& action = "default");

  // ---- the panel reading an item ----
  Result<std::string> Tooltip(const std::string& item);
  // The pixmaps of IconPixmap: size -> ARGB32 bytes.
  Result<std::map<int, std::vector<uint8_t>>> Pixmaps(const std::string& item);
  // The icon state whose 16-pixel image the item shows ("" when none matches).
  Result<std::string> IconState(const std::string& item);
  Result<std::vector<MenuEntry>> Menu(const std::string& item);
  Status Click(const std::string& item, int32_t menu_id);
  Status Activate(const std::string& item);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Polls fn until it gives a value that pred accepts (returns the last value either way).
template <class T>
std::optional<T> Eventually(const std::function<Result<T>()>& fn, const std::function<bool(const T&)>& pred,
                            std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<T> last;
  for (;;) {
    auto v = fn();
    if (v) {
      last = *v;
      if (pred(*v)) return last;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace ambertide::harness
