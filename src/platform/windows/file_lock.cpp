#include "platform/file_lock.h"

#include "platform/windows/win_util.h"

namespace ambertide::platform {

namespace {

// Closing the handle releases the byte-range lock.
class RangeLock : public FileLock {
 public:
  explicit RangeLock(win::Handle h) : h_(std::move(h)) {}

 private:
  win::Handle h_;
};

}  // namespace

Result<std::unique_ptr<FileLock>> LockFileExclusive(const std::filesystem::path& path) {
  win::Handle h(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return Fail(win::LastError("open " + path.string()));
  // The first byte stands for the whole file; the lock need not cover bytes that exist.
  OVERLAPPED ov{};
  if (!LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &ov)) {
    return Fail(win::LastError("lock " + path.string()));
  }
  return std::make_unique<RangeLock>(std::move(h));
}

}  // namespace ambertide::platform
