// An exclusive lock on a lock file, held by this process until the lock object is destroyed, for files that
// several processes read, change and write back whole (the registry stand-in's hive). The lock file is
// created when missing and never removed: removing it would let two writers hold locks on two files.
#pragma once

#include <filesystem>
#include <memory>

#include "base/error.h"

namespace ambertide::platform {

class FileLock {
 public:
  virtual ~FileLock() = default;  // releases the lock
};

// Blocks until the lock is held.
Result<std::unique_ptr<FileLock>> LockFileExclusive(const std::filesystem::path& path);

}  // namespace ambertide::platform
