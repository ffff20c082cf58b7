// The activity event record: one thing the forward proxy or the agent did to the user's AI traffic
// (masked, blocked, a warning waiting, an app blocked or tolerated). Carried by the local API's `events`
// operation and shown by the tray.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"

namespace ambertide::events {

// One category or rule with how often it matched.
struct Count {
  std::string key;
  std::string label;
  int64_t count = 0;
};

struct Event {
  int64_t seq = 0;  // assigned by the buffer when stored
  std::string id;
  SystemTime occurred_at{};
  std::string app;
  std::string kind;
  // Null on the wire when absent.
  std::optional<std::vector<Count>> masked;
  int64_t files_blocked = 0;
  std::string reason;                   // omitted when empty
  std::vector<std::string> categories;  // omitted when empty
  std::string alternative;              // omitted when empty
  std::string warn_id;                  // omitted when empty
  std::vector<Count> rules;             // omitted when empty
};

}  // namespace ambertide::events
