#include "platform/machine_root.h"

#include "platform/env.h"

namespace ambertide::platform {

std::filesystem::path MachineRoot() {
  auto root = Getenv(kMachineRootEnv);
  if (!root || root->empty()) return std::filesystem::path(kDefaultMachineRoot);
  return std::filesystem::path(*root);
}

}  // namespace ambertide::platform
