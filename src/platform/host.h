// Facts about the machine and the running process: the executable path, the host name, the local date.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace ambertide::platform {

// The running executable with symbolic links resolved.
Result<std::filesystem::path> ExecutablePath();
Result<std::string> HostName();
// The calendar date of t in the machine's time zone, "YYYY-MM-DD".
std::string LocalDate(std::chrono::system_clock::time_point t);

}  // namespace ambertide::platform
