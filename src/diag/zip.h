// Zip archives of diagnostics bundles: entries written in the order given, compressed with deflate, each
// stamped with one modification time; and a bounded reader for tests and tools that look inside a bundle.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace ambertide::diag {

struct ZipEntry {
  std::string name;
  std::string data;
  // Filled by ReadZip: the stored modification time (zip keeps local time in two-second steps) and
  // whether the entry is deflated.
  SystemTime modified{};
  bool deflated = false;
};

Result<std::string> WriteZip(const std::vector<ZipEntry>& entries, SystemTime modified);

// The entries in archive order. Archives holding more than max_bytes uncompressed are refused.
Result<std::vector<ZipEntry>> ReadZip(std::string_view archive, size_t max_bytes = 64 << 20);

}  // namespace ambertide::diag
