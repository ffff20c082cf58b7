#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/atomic_file.h"

namespace ambertide::platform {

namespace fs = std::filesystem;

Status WriteFileVia(const fs::path& path, const fs::path& tmp, std::string_view data, unsigned mode) {
  auto fail = [&](std::string_view what, const fs::path& p) {
    return Fail(std::string(what) + " " + p.string() + ": " + std::strerror(errno));
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 07777);
  if (fd < 0) return fail("open", tmp);
  auto abandon = [&](std::unexpected<Error> err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  // The umask narrowed the mode at creation; an existing file's bits are what the caller asked for.
  if (::fchmod(fd, mode & 07777) != 0) return abandon(fail("chmod", tmp));
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(fail("write", tmp));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon(fail("sync", tmp));
  if (::close(fd) != 0) {
    auto err = fail("close", tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = fail("rename", path);
    ::unlink(tmp.c_str());
    return err;
  }
  return Ok();
}

}  // namespace ambertide::platform
