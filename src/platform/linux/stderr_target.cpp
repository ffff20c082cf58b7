#include "platform/stderr_target.h"

#include <sys/stat.h>
#include <unistd.h>

namespace ambertide::platform {

bool StderrWritesTo(const std::filesystem::path& path) {
  struct stat err {};
  struct stat file {};
  if (::fstat(STDERR_FILENO, &err) != 0 || ::stat(path.c_str(), &file) != 0) return false;
  return err.st_dev == file.st_dev && err.st_ino == file.st_ino;
}

}  // namespace ambertide::platform
