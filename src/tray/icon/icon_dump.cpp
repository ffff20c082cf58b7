// ambertide-tray-icons DIR [SIZE...]: writes every icon state at each size (64 when none is given) as
// DIR/<state>-<size>.png, and the brand image used for notifications as DIR/brand-256.png.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tray/icon/icon.h"

namespace {

bool Write(const std::filesystem::path& path, const ambertide::Result<std::string>& png) {
  if (!png) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), png.error().text().c_str());
    return false;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(png->data(), static_cast<std::streamsize>(png->size()));
  if (!out) {
    std::fprintf(stderr, "%s: write failed\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ambertide-tray-icons DIR [SIZE...]\n");
    return 2;
  }
  std::filesystem::path dir(argv[1]);
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) {
    int size = std::atoi(argv[i]);
    if (size < 1 || size > 4096) {
      std::fprintf(stderr, "size must be 1 to 4096: %s\n", argv[i]);
      return 2;
    }
    sizes.push_back(size);
  }
  if (sizes.empty()) sizes.push_back(64);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  bool ok = true;
  for (std::string_view state : ambertide::tray::icon::kStates) {
    for (int size : sizes) {
      ok &= Write(dir / (std::string(state) + "-" + std::to_string(size) + ".png"),
                  ambertide::tray::icon::PNG(state, size));
    }
  }
  ok &= Write(dir / "brand-256.png", ambertide::tray::icon::BrandPNG(256, 0));
  return ok ? 0 : 1;
}
