#include "events/notify.h"

#include "events/own_events.h"

namespace ambertide::events {

bool notifyAllowed(std::string_view kind, const std::optional<NotifySettings>& policy) {
  if (!policy || kind == kKindWarn || !policy->known) return true;
  return kind == kKindMasked ? policy->masked : policy->blocked;
}

}  // namespace ambertide::events
