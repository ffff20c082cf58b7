#include "platform/host.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ambertide::platform {

Result<std::filesystem::path> ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return Fail("executable path: " + ec.message());
  return p;
}

Result<std::string> HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return Fail(std::string("hostname: ") + std::strerror(errno));
  return std::string(buf);
}

}  // namespace ambertide::platform
