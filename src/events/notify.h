// The notification filter: which kinds of activity event the organization wants its users to hear about.
// The poller stores only events the filter lets through, and the app notices ask it before adding theirs.
#pragma once

#include <optional>
#include <string_view>

namespace ambertide::events {

// The policy's "notifications" switches as the filter reads them.
struct NotifySettings {
  bool masked = false;
  bool blocked = false;
  bool known = false;  // false until a policy with notification settings was applied
};

// True for "warn", without a policy syncer (nullopt) and before any policy; otherwise "masked" follows the
// policy's masked switch and every other kind its blocked switch.
bool notifyAllowed(std::string_view kind, const std::optional<NotifySettings>& policy);

}  // namespace ambertide::events
