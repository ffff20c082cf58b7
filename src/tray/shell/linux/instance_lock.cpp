#include "tray/shell/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/env.h"
#include "platform/machine_root.h"

namespace ambertide::tray::shell {
namespace {

class FileLock : public InstanceLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock() override { ::close(fd_); }

 private:
  int fd_;
};

// $XDG_RUNTIME_DIR when it is an absolute folder, else a folder per user under the machine root.
std::filesystem::path LockDir() {
  std::string runtime = platform::GetenvOr("XDG_RUNTIME_DIR");
  std::error_code ec;
  if (!runtime.empty() && runtime[0] == '/' && std::filesystem::is_directory(runtime, ec)) return runtime;
  return platform::MachineRoot() / "run" / ("user-" + std::to_string(::getuid()));
}

// Lock names come from this program only; anything but letters, digits and "-" is replaced all the same.
std::string SafeName(std::string_view name) {
  std::string out;
  for (char c : name) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-') ? c : '_';
  return out;
}

}  // namespace

Locked LockNamed(std::string_view name) {
  std::filesystem::path dir = LockDir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::filesystem::path file = dir / ("Ambertide-" + SafeName(name) + ".lock");
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return Locked{LockOutcome::kNoLock, nullptr,
                  Error("lock " + file.string() + ": " + std::strerror(errno))};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Locked{LockOutcome::kTaken, nullptr, Error("")};
    return Locked{LockOutcome::kNoLock, nullptr, Error("lock " + file.string() + ": " + std::strerror(err))};
  }
  return Locked{LockOutcome::kHeld, std::make_unique<FileLock>(fd), Error("")};
}

}  // namespace ambertide::tray::shell
