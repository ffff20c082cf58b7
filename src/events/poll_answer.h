// The platform's answer to an events long poll, {"events":[..],"cursor":".."}, read and cleaned: the
// platform's texts reach the tray (and the logs) only as plain, bounded lines, and events that do not
// make sense are dropped.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "events/event.h"

namespace ambertide::events {

inline constexpr size_t kMaxCursorBytes = 512;

struct PollAnswer {
  std::vector<Event> events;  // cleaned; the platform's "seq" is cleared
  std::string cursor;
};

// The whole body must be one JSON object (members other than "events" and "cursor" are skipped). An
// answer that does not decode, has an event of the wrong shape, or a cursor that is not a plain word of
// at most kMaxCursorBytes is refused; single events that make no sense are dropped (CleanPlatformEvent).
Result<PollAnswer> DecodePollAnswer(std::string_view body);

// One event of the platform as the agent keeps it, or none when it cannot be kept: the kind and a
// non-empty identifier must be plain words (the identifier at most 200 bytes); the app becomes one plain
// line of at most 100 characters and the alternative of at most 500; a reason, category or count key that
// is not a plain word is dropped, as is a warning identifier that is not a UUID; counts are at least 0.
std::optional<Event> CleanPlatformEvent(Event e);

}  // namespace ambertide::events
