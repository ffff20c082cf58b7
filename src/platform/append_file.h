// Files that only grow: the service log is opened for appending (created owner-only when missing) and each
// record is added with one write, so that lines of several writers never interleave within a line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace ambertide::platform {

class AppendFile {
 public:
  virtual ~AppendFile() = default;
  // Appends data at the end of the file, whatever others appended meanwhile.
  virtual Status Append(std::string_view data) = 0;
};

// Opens path for appending; a missing file is created with the given mode (owner read/write by default).
Result<std::unique_ptr<AppendFile>> OpenAppend(const std::filesystem::path& path, unsigned mode = 0600);

}  // namespace ambertide::platform
