// The machine's network interfaces as diagnostics describe them: name, whether the interface is up and
// which address families it carries. Addresses themselves never leave this seam, so nothing built from it
// can reveal where the machine is.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace ambertide::platform {

struct InterfaceSummary {
  std::string name;
  bool up = false;
  bool loopback = false;
  bool ipv4 = false;  // at least one IPv4 address
  bool ipv6 = false;  // at least one address that is not IPv4
};

// Every interface once, in the order the system lists them.
Result<std::vector<InterfaceSummary>> ListInterfaces();

}  // namespace ambertide::platform
