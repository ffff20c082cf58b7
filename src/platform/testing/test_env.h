// Test helpers that differ between the platforms, so that the tests of portable code stay the same on both:
// setting an environment variable for a scope, a fresh name to serve the local IPC on, what the IPC tells
// of a peer or a missing server, and what the file system keeps (mode bits, symbolic links).
#pragma once

#include <stdlib.h>
#ifdef _WIN32
#include "platform/windows/win_util.h"
#else
#include <unistd.h>
#endif

#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace ambertide::platform::testing {

// Sets (or, with nullopt, removes) a variable of this process until the end of the scope, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::optional<std::string>& value) {
#ifdef _WIN32
    // The C runtime has no empty variables: an empty value removes it, which the code reads the same way.
    _putenv_s(name_.c_str(), value ? value->c_str() : "");
#else
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
#endif
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A name no other test serves on: a named pipe on Windows, a socket file in dir elsewhere.
inline std::string FreshIpcName(const std::filesystem::path& dir) {
#ifdef _WIN32
  (void)dir;
  std::random_device rd;
  return "\\\\.\\pipe\\ambertide-test-" + std::to_string(rd()) + std::to_string(rd());
#else
  return (dir / "agent.sock").string();
#endif
}

// Whether files carry POSIX mode bits. Windows has access lists instead: an owner-only folder there is a
// protected list on the folder (platform/atomic_file.h), which the platform's own tests check.
#ifdef _WIN32
inline constexpr bool kHasModeBits = false;
#else
inline constexpr bool kHasModeBits = true;
#endif

// Makes a symbolic link; false where this process may not (Windows without the privilege, Wine).
inline bool MakeSymlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::error_code ec;
  if (std::filesystem::is_directory(target, ec)) {
    std::filesystem::create_directory_symlink(target, link, ec);
  } else {
    std::filesystem::create_symlink(target, link, ec);
  }
  return !ec;
}

// The system's words for a file that does not exist, as the platform's errors carry them.
inline std::string MissingFileText() {
#ifdef _WIN32
  return win::Win32Error("", ERROR_FILE_NOT_FOUND).text().substr(2);
#else
  return "No such file or directory";
#endif
}

// Whether a local IPC client can end its side of the stream and still read the answer (named pipes
// cannot: every request ends with a line feed there).
#ifdef _WIN32
inline constexpr bool kIpcHalfCloses = false;
#else
inline constexpr bool kIpcHalfCloses = true;
#endif

// Words of the error of a dial to a name that nobody serves.
inline std::string IpcNameMissingText() {
#ifdef _WIN32
  return MissingFileText();
#else
  return "no such file or directory";
#endif
}

// The user id that a local IPC server sees for a client of this process (Windows has none: -1).
inline int64_t OwnPeerUid() {
#ifdef _WIN32
  return -1;
#else
  return static_cast<int64_t>(::getuid());
#endif
}

// Open descriptors of this process (handles on Windows), for tests that look for leaks; -1 where the system
// cannot tell.
inline int OpenHandles() {
#ifdef _WIN32
  DWORD n = 0;
  return GetProcessHandleCount(GetCurrentProcess(), &n) ? static_cast<int>(n) : -1;
#else
  std::error_code ec;
  if (!std::filesystem::exists("/proc/self/fd", ec)) return -1;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
#endif
}

}  // namespace ambertide::platform::testing
