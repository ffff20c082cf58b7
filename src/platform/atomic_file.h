// Atomic replacement of files: the new content goes to a temporary file in the same directory, is flushed
// to disk and renamed over the target, so readers see either the old or the new file, never a mix.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ambertide::platform {

enum class TempName {
  kDotTmp,     // the target's name with ".tmp" appended
  kHiddenRandom,  // "." + the target's name + "." + a random suffix
};

// Owner read/write only (0600) is what state and secret files use; 0644 for files others may read.
inline constexpr unsigned kOwnerOnly = 0600;
inline constexpr unsigned kWorldReadable = 0644;

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, TempName temp,
                       unsigned mode = kOwnerOnly);
// Writes data to tmp, created exclusively (an existing file of that name is an error) with the mode, then
// renames it over path. On any failure the temporary file is removed. For files in directories that others
// can write to, where the caller picks an unpredictable temporary name.
Status WriteFileVia(const std::filesystem::path& path, const std::filesystem::path& tmp, std::string_view data,
                    unsigned mode);
// Creates the directory and its missing parents; the leaf gets owner-only access (0700).
Status CreateOwnerOnlyDir(const std::filesystem::path& dir);
// Reads a whole file.
Result<std::string> ReadFile(const std::filesystem::path& path);

}  // namespace ambertide::platform
