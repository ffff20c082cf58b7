#include "platform/registry.h"

#include "platform/machine_root.h"

namespace ambertide::platform {

std::unique_ptr<Registry> OpenRegistry() { return OpenFileRegistry(MachineRoot()); }

}  // namespace ambertide::platform
