// The IP addresses of the machine's network interfaces that are up, for the trusted-network detector,
// which compares them with the organization's network prefixes. Kept apart from interfaces.h, whose
// summaries deliberately carry no addresses (they go into diagnostics bundles).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace ambertide::platform {

// Every address once, as text ("192.0.2.7", "fd00::7"; no zone), sorted.
Result<std::vector<std::string>> InterfaceAddresses();

}  // namespace ambertide::platform
