#include "platform/host.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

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

std::string LocalDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

}  // namespace ambertide::platform
