#include "platform/host.h"

#include <ctime>

#include "platform/windows/win_util.h"

namespace ambertide::platform {

Result<std::filesystem::path> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(win::LastError("executable path"));
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  std::error_code ec;
  auto p = std::filesystem::canonical(std::filesystem::path(buf), ec);
  if (ec) return std::filesystem::path(buf);
  return p;
}

Result<std::string> HostName() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 64] = {};
  DWORD n = static_cast<DWORD>(std::size(buf));
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) {
    n = static_cast<DWORD>(std::size(buf));
    if (!GetComputerNameW(buf, &n)) return Fail(win::LastError("hostname"));
  }
  return win::Narrow(std::wstring_view(buf, n));
}

std::string LocalDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_s(&local, &secs);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

}  // namespace ambertide::platform
