#include "supervisor/pac_cache.h"

#include "platform/atomic_file.h"

namespace ambertide::supervisor {

std::optional<std::string> LoadPacCache(const std::filesystem::path& path) {
  auto text = platform::ReadFile(path);
  if (!text || text->empty()) return std::nullopt;
  return std::move(*text);
}

Status WritePacCache(const std::filesystem::path& path, std::string_view pac) {
  std::filesystem::path dir = path.parent_path();
  std::error_code ec;
  if (!dir.empty() && !std::filesystem::is_directory(dir, ec)) {
    if (auto st = platform::CreateOwnerOnlyDir(dir); !st) return st;
  }
  return platform::WriteFileAtomic(path, pac, platform::TempName::kDotTmp, platform::kOwnerOnly);
}

void DeletePacCache(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace ambertide::supervisor
