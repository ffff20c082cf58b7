#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ambertide::platform {

namespace {

// Closing the descriptor releases the flock.
class FlockLock : public FileLock {
 public:
  explicit FlockLock(int fd) : fd_(fd) {}
  ~FlockLock() override { ::close(fd_); }

 private:
  int fd_;
};

Error Errno(std::string_view what, const std::filesystem::path& p) {
  return Error(std::string(what) + " " + p.string() + ": " + std::strerror(errno));
}

}  // namespace

Result<std::unique_ptr<FileLock>> LockFileExclusive(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Errno("open", path));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    Error err = Errno("lock", path);
    ::close(fd);
    return Fail(err);
  }
  return std::make_unique<FlockLock>(fd);
}

}  // namespace ambertide::platform
