// Helpers shared by the Windows implementations of the platform seams: UTF-8/UTF-16 conversion, Win32
// error texts, command lines and handles.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ambertide::platform::win {

std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);
// "<what>: <system message> (<code>)".
Error Win32Error(std::string_view what, DWORD code);
inline Error LastError(std::string_view what) { return Win32Error(what, GetLastError()); }

// A command line that CommandLineToArgvW and the C runtime split back into the program and args: each one
// quoted when it holds white space or a quote (or is empty), backslashes doubled only before a quote.
std::wstring CommandLine(const std::filesystem::path& program, const std::vector<std::string>& args);

// Closes a kernel handle when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace ambertide::platform::win
