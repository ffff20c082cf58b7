// The system's trusted root certificates as PEM, for tools that need a CA bundle file. On Windows: the
// "ROOT" certificate store in store order. On Linux: OpenSSL's default bundle (the distribution's roots)
// followed by the stand-in trusted-root store of the machine root.
#pragma once

#include <string>

#include "base/error.h"

namespace ambertide::platform {

Result<std::string> SystemRootsPem();

}  // namespace ambertide::platform
