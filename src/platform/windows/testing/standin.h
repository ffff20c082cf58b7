// What the Windows seam tests share: where they find the programs they start (built beside the test
// executable), and whether they run under Wine, which lacks a few things Windows has.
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

inline bool RunningUnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

}  // namespace ambertide::platform::testing
