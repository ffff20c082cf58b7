// The tray's icon images, drawn by code from one vector description at any pixel size: the brand mark (a
// rounded square with a blue gradient and a white crescent, a light ring on large images) and, for the
// states "attention", "paused" and "off", a status badge at the bottom right. Images come out as RGBA
// pixels, as ARGB32 pixmaps (what a StatusNotifierItem takes), as PNG files and as an ICO file of PNGs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ambertide::tray::icon {

// The icon states a View names; any other name draws like "protected".
inline constexpr std::array<std::string_view, 4> kStates{"protected", "attention", "paused", "off"};

// An image of size x size pixels, 8-bit non-premultiplied RGBA, rows top to bottom.
struct Image {
  int size = 0;
  std::vector<uint8_t> rgba;

  // The pixel at column c, row r.
  std::array<uint8_t, 4> At(int c, int r) const;
};

// Draws the state's image at size pixels (at least 1; at most 4096), inside a margin (a fraction of the size
// on each side, 0 to below 0.5).
Image Render(int size, std::string_view state, double margin);

// The image as ARGB32 in network byte order (A, R, G, B per pixel), as a StatusNotifierItem's IconPixmap
// wants it.
std::vector<uint8_t> ARGB32(const Image& image);

// The image as a PNG file.
Result<std::string> EncodePNG(const Image& image);

// PNG bytes of the state's image, size x size pixels, no margin.
Result<std::string> PNG(std::string_view state, int size);
// PNG bytes of the "protected" image (no badge) drawn inside a margin.
Result<std::string> BrandPNG(int size, double margin);
// An icon file holding PNG images of the state at 16, 20, 24, 32 and 48 pixels, in that order.
Result<std::string> ICO(std::string_view state);

}  // namespace ambertide::tray::icon
