#include "platform/stderr_redirect.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ambertide::platform {

namespace {

class FdRedirect : public StderrRedirect {
 public:
  explicit FdRedirect(int saved) : saved_(saved) {}
  ~FdRedirect() override {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

}  // namespace

Result<std::unique_ptr<StderrRedirect>> RedirectStderr(const std::filesystem::path& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return Fail("open " + path.string() + ": " + std::strerror(errno));
  std::fflush(stderr);
  int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  if (saved < 0 || ::dup2(fd, STDERR_FILENO) < 0) {
    Error err("redirect standard error to " + path.string() + ": " + std::strerror(errno));
    if (saved >= 0) ::close(saved);
    ::close(fd);
    return std::unexpected(err);
  }
  ::close(fd);
  return std::make_unique<FdRedirect>(saved);
}

}  // namespace ambertide::platform
