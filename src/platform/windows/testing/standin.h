// Where the Windows seam tests find the programs they start (built beside the test executable).
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

namespace ambertide::platform::testing {

inline std::filesystem::path StandinPath(const std::wstring& exe) {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return std::filesystem::path(std::wstring(buf, n)).parent_path() / exe;
}

}  // namespace ambertide::platform::testing
