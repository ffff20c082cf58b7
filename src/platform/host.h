// Facts about the machine and the running process: the executable path and the host name.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace ambertide::platform {

// The running executable with symbolic links resolved.
Result<std::filesystem::path> ExecutablePath();
Result<std::string> HostName();

}  // namespace ambertide::platform
