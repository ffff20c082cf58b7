// "pac-cache.pac": the last PAC the supervisor fetched from its agent child, exactly as the child served it,
// kept on disk so that the public address can answer with it after a restart of the whole service.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ambertide::supervisor {

inline constexpr std::string_view kPacCacheFile = "pac-cache.pac";

// The cached PAC; none when the file is missing, unreadable or empty.
std::optional<std::string> LoadPacCache(const std::filesystem::path& path);
// Replaces the file atomically: its directory is created owner-only when missing, the text goes to the path
// with ".tmp" appended (owner read/write only) and is then moved over the file.
Status WritePacCache(const std::filesystem::path& path, std::string_view pac);
// Deletes the file; a missing file is no error.
void DeletePacCache(const std::filesystem::path& path);

}  // namespace ambertide::supervisor
