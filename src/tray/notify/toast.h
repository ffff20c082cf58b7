// The toast a notification becomes on Windows: its XML (texts escaped for XML, a click opening the notice
// URI when the notification names an event), the app identity toasts are shown under, and the registry
// values that register that identity and the notification URI scheme for the current user.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tray/notify/notify.h"

namespace ambertide::tray::notify {

inline constexpr std::string_view kAppUserModelId = "Ambertide.Tray";

// Text escaped for XML character data and attribute values: & < > " ' tab, line feed and carriage return as
// references, and every character XML does not allow (and invalid UTF-8) as U+FFFD.
std::string EscapeXML(std::string_view text);

// The toast document of a notification.
std::string ToastXML(const Notification& n);

// One string value under the current user's hive; an empty name is the key's default value.
struct RegistryValue {
  std::string key;
  std::string name;
  std::string data;

  bool operator==(const RegistryValue&) const = default;
};

// The app identity's display name and icon (the notification image's full path).
std::vector<RegistryValue> AppIdentityValues(std::string_view icon_path);
// The notification URI scheme, opened by the own executable as a notice window.
std::vector<RegistryValue> URISchemeValues(std::string_view executable);

}  // namespace ambertide::tray::notify
