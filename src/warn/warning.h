// The records of a warning held by the platform: what the tray shows before the user decides, and the
// platform's answer once the user has chosen.
#pragma once

#include <string>
#include <vector>

#include "base/time.h"

namespace ambertide::warn {

struct Warning {
  std::string warn_id;
  std::string app;
  std::vector<std::string> categories;
  std::string status;
  SystemTime expires_at{};
  bool allow_mask = false;
  bool justification_required = false;
};

struct Answered {
  std::string warn_id;
  std::string status;
  SystemTime expires_at{};
};

}  // namespace ambertide::warn
