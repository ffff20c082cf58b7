#include "platform/append_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ambertide::platform {

namespace {

class FdAppendFile : public AppendFile {
 public:
  FdAppendFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~FdAppendFile() override { ::close(fd_); }

  Status Append(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail("write " + path_.string() + ": " + std::strerror(errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }

 private:
  int fd_;
  std::filesystem::path path_;
};

}  // namespace

Result<std::unique_ptr<AppendFile>> OpenAppend(const std::filesystem::path& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return Fail("open " + path.string() + ": " + std::strerror(errno));
  return std::make_unique<FdAppendFile>(fd, path);
}

}  // namespace ambertide::platform
