#include "platform/cert_store.h"

#include "platform/machine_root.h"

namespace ambertide::platform {

std::unique_ptr<CertStore> OpenCertStore() { return OpenDirCertStore(MachineRoot()); }

}  // namespace ambertide::platform
