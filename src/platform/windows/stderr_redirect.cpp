// Standard error into a file while the service runs: the C runtime's descriptor 2 and the process's
// standard error handle both, so that what the logger writes and what a child inherits go to the file.
#include "platform/stderr_redirect.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ambertide::platform {

namespace {

class FdRedirect : public StderrRedirect {
 public:
  FdRedirect(int saved, HANDLE saved_handle) : saved_(saved), saved_handle_(saved_handle) {}
  ~FdRedirect() override {
    std::fflush(stderr);
    _dup2(saved_, 2);
    _close(saved_);
    SetStdHandle(STD_ERROR_HANDLE, saved_handle_);
  }

 private:
  int saved_;
  HANDLE saved_handle_;
};

}  // namespace

// The mode decides only whether the file is read-only (Windows has no permission bits); a log is not.
Result<std::unique_ptr<StderrRedirect>> RedirectStderr(const std::filesystem::path& path, unsigned /*mode*/) {
  int fd = _wopen(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) return Fail("open " + path.string() + ": " + std::strerror(errno));
  std::fflush(stderr);
  HANDLE saved_handle = GetStdHandle(STD_ERROR_HANDLE);
  int saved = _dup(2);
  if (_dup2(fd, 2) != 0) {
    Error err("redirect standard error to " + path.string() + ": " + std::strerror(errno));
    if (saved >= 0) _close(saved);
    _close(fd);
    return std::unexpected(err);
  }
  _close(fd);
  SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(2)));
  return std::make_unique<FdRedirect>(saved, saved_handle);
}

}  // namespace ambertide::platform
