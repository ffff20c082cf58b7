#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace ambertide::platform {

namespace fs = std::filesystem;

namespace {

Error Errno(std::string_view what, const fs::path& p) {
  return Error(std::string(what) + " " + p.string() + ": " + std::strerror(errno));
}

std::string RandomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789";
  std::string s;
  for (int i = 0; i < 10; ++i) s += kDigits[rng() % 10];
  return s;
}

void SyncDir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

Status WriteFileAtomic(const fs::path& path, std::string_view data, TempName temp, unsigned mode) {
  fs::path dir = path.parent_path();
  fs::path tmp =
      temp == TempName::kDotTmp
          ? fs::path(path.string() + ".tmp")
          : dir / std::string(".").append(path.filename().string()).append(".").append(RandomSuffix());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(Errno("open", tmp));
  // An existing temporary file keeps its old mode; set the one asked for.
  ::fchmod(fd, mode);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = Errno("write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(err);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  bool synced = ::fsync(fd) == 0;
  Error err = Errno("sync", tmp);
  bool closed = ::close(fd) == 0;
  if (!synced || !closed) {
    if (synced) err = Errno("close", tmp);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = Errno("rename", path);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  SyncDir(dir);
  return Ok();
}

Status CreateOwnerOnlyDir(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(Errno("mkdir", dir));
  if (!fs::is_directory(dir, ec)) return Fail("mkdir " + dir.string() + ": not a directory");
  return Ok();
}

Result<std::string> ReadFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Errno("open", path));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = Errno("read", path);
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace ambertide::platform
