#include "platform/env.h"

#include "platform/windows/win_util.h"

namespace ambertide::platform {

std::optional<std::string> Getenv(std::string_view name) {
  std::wstring wname = win::Wide(name);
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  buf.resize(n);
  return win::Narrow(buf);
}

std::string GetenvOr(std::string_view name, std::string_view fallback) {
  auto v = Getenv(name);
  return v ? *v : std::string(fallback);
}

}  // namespace ambertide::platform
