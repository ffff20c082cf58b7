#include "tray/icon/icon.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>

namespace ambertide::tray::icon {
namespace {

using Px = std::array<uint8_t, 4>;
constexpr Px kClear{0, 0, 0, 0};
constexpr Px kWhite{255, 255, 255, 255};

struct PixelCase {
  int size;
  std::string state;
  int c, r;
  Px want;
};

// Expected values come from the vector description worked out independently of this code.
TEST(Render, Pixels) {
  const PixelCase cases[] = {
      // Centre of the square: the gradient at the pixel's centre, t = (x + y) / 2.
      {16, "protected", 7, 7, {40, 141, 250, 255}},
      {24, "protected", 11, 10, {40, 140, 250, 255}},
      {32, "protected", 15, 15, {41, 143, 250, 255}},
      {64, "protected", 31, 31, {41, 144, 250, 255}},
      {16, "attention", 7, 7, {40, 141, 250, 255}},
      {64, "paused", 31, 31, {41, 144, 250, 255}},
      // "off" greys the gradient: g = luma x 0.55, colour (60 + g, 66 + g, 78 + g).
      {16, "off", 7, 7, {128, 134, 146, 255}},
      {24, "off", 11, 10, {127, 133, 145, 255}},
      {32, "off", 15, 15, {128, 134, 146, 255}},
      {64, "off", 31, 31, {129, 135, 147, 255}},
      // Inside the crescent: white.
      {64, "protected", 44, 41, kWhite},
      // Badge centre: on the exclamation mark and the cross white, between the pause bars the badge colour.
      {64, "attention", 51, 51, kWhite},
      {64, "paused", 51, 51, {82, 96, 117, 255}},
      {64, "off", 51, 51, kWhite},
      // Badge body left of the glyph: the badge colour (on a pause bar: white).
      {64, "attention", 46, 51, {194, 106, 5, 255}},
      {64, "paused", 46, 51, kWhite},
      {64, "off", 46, 51, {180, 35, 24, 255}},
      // In the transparent gap around the badge; the same pixel without a badge is the gradient.
      {64, "attention", 37, 51, kClear},
      {64, "protected", 37, 51, {46, 165, 247, 255}},
      // A pixel half covered by the square's left edge: alpha 127.5 rounds to 128, colour of the covered
      // half.
      {64, "protected", 2, 32, {36, 120, 252, 128}},
      {64, "protected", 0, 32, kClear},
      // Mixed small pixels average their samples.
      {16, "protected", 11, 10, {179, 223, 252, 255}},
      {16, "attention", 12, 12, {235, 205, 172, 255}},
      {16, "off", 12, 12, {251, 243, 242, 255}},
      // On the ring at 256 pixels (lightened 35 % towards white), beside it the plain gradient.
      {256, "protected", 209, 127, {118, 194, 250, 255}},
      {256, "protected", 200, 127, {44, 160, 248, 255}},
      // The same point at 48 pixels has no ring.
      {48, "protected", 39, 23, {45, 161, 248, 255}},
  };
  for (const auto& c : cases) {
    Image img = Render(c.size, c.state, 0);
    EXPECT_EQ(img.At(c.c, c.r), c.want) << c.state << " " << c.size << " (" << c.c << "," << c.r << ")";
  }
}

TEST(Render, CornersAreTransparent) {
  for (int size : {16, 24, 32, 64}) {
    for (std::string_view state : kStates) {
      Image img = Render(size, state, 0);
      ASSERT_EQ(img.rgba.size(), static_cast<size_t>(size * size * 4));
      for (auto [c, r] : {std::pair{0, 0}, {size - 1, 0}, {0, size - 1}, {size - 1, size - 1}}) {
        EXPECT_EQ(img.At(c, r), kClear) << state << " " << size << " (" << c << "," << r << ")";
      }
    }
  }
}

TEST(Render, BadgeColoursOnlyOnBadgeStates) {
  // Every opaque pixel of "protected" is the gradient or white; no badge colour appears.
  Image img = Render(64, "protected", 0);
  for (int r = 0; r < 64; ++r) {
    for (int c = 0; c < 64; ++c) {
      Px p = img.At(c, r);
      EXPECT_NE(p, (Px{194, 106, 5, 255}));
      EXPECT_NE(p, (Px{180, 35, 24, 255}));
    }
  }
  EXPECT_EQ(Render(64, "something-else", 0).rgba, img.rgba);
}

TEST(Render, FullyTransparentPixelsAreAllZero) {
  Image img = Render(32, "attention", 0);
  for (size_t i = 0; i < img.rgba.size(); i += 4) {
    if (img.rgba[i + 3] == 0) {
      EXPECT_EQ(img.rgba[i] | img.rgba[i + 1] | img.rgba[i + 2], 0) << i;
    }
  }
}

TEST(Render, MarginShrinksTheShape) {
  Image plain = Render(64, "protected", 0);
  Image inset = Render(64, "protected", 0.25);
  EXPECT_EQ(plain.At(5, 32)[3], 255);
  EXPECT_EQ(inset.At(5, 32), kClear);
  EXPECT_EQ(inset.At(32, 32), (Px{41, 146, 249, 255}));
}

TEST(Render, SizesAreClamped) {
  EXPECT_EQ(Render(0, "protected", 0).size, 1);
  EXPECT_EQ(Render(-5, "protected", 0).size, 1);
  EXPECT_EQ(Render(100000, "protected", 0).size, 4096);
}

TEST(ARGB32, NetworkByteOrder) {
  Image img;
  img.size = 1;
  img.rgba = {10, 20, 30, 40};
  EXPECT_EQ(ARGB32(img), (std::vector<uint8_t>{40, 10, 20, 30}));
  Image big = Render(24, "paused", 0);
  auto argb = ARGB32(big);
  ASSERT_EQ(argb.size(), big.rgba.size());
  Px p = big.At(11, 10);
  size_t i = (10 * 24 + 11) * 4;
  EXPECT_EQ((Px{argb[i], argb[i + 1], argb[i + 2], argb[i + 3]}), (Px{p[3], p[0], p[1], p[2]}));
}

// Decodes a PNG with libpng into RGBA.
bool DecodePNG(std::string_view bytes, Image* out) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return false;
  image.format = PNG_FORMAT_RGBA;
  if (image.width != image.height) return false;
  out->size = static_cast<int>(image.width);
  out->rgba.assign(PNG_IMAGE_SIZE(image), 0);
  bool ok = png_image_finish_read(&image, nullptr, out->rgba.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

TEST(PNG, DecodesToTheRenderedPixels) {
  for (std::string_view state : kStates) {
    for (int size : {16, 64}) {
      auto png = PNG(state, size);
      ASSERT_TRUE(png.has_value());
      EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
      Image decoded;
      ASSERT_TRUE(DecodePNG(*png, &decoded)) << state;
      EXPECT_EQ(decoded.size, size);
      EXPECT_EQ(decoded.rgba, Render(size, state, 0).rgba) << state << " " << size;
    }
  }
}

TEST(PNG, BrandImage) {
  auto png = BrandPNG(256, 0);
  ASSERT_TRUE(png.has_value());
  Image decoded;
  ASSERT_TRUE(DecodePNG(*png, &decoded));
  EXPECT_EQ(decoded.rgba, Render(256, "protected", 0).rgba);
  auto inset = BrandPNG(32, 0.1);
  ASSERT_TRUE(inset.has_value());
  ASSERT_TRUE(DecodePNG(*inset, &decoded));
  EXPECT_EQ(decoded.rgba, Render(32, "protected", 0.1).rgba);
}

TEST(PNG, RefusesAMalformedImage) {
  Image bad;
  bad.size = 4;
  bad.rgba.resize(10);
  EXPECT_FALSE(EncodePNG(bad).has_value());
}

uint32_t U32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}
uint16_t U16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

TEST(ICO, FivePNGImagesAfterTheDirectory) {
  auto ico = ICO("attention");
  ASSERT_TRUE(ico.has_value());
  const std::string& b = *ico;
  EXPECT_EQ(U16(b, 0), 0);
  EXPECT_EQ(U16(b, 2), 1);
  ASSERT_EQ(U16(b, 4), 5);
  const int sizes[] = {16, 20, 24, 32, 48};
  uint32_t expected_offset = 86;
  for (int i = 0; i < 5; ++i) {
    size_t e = 6 + 16 * static_cast<size_t>(i);
    EXPECT_EQ(static_cast<uint8_t>(b[e]), sizes[i]);
    EXPECT_EQ(static_cast<uint8_t>(b[e + 1]), sizes[i]);
    EXPECT_EQ(b[e + 2], 0);
    EXPECT_EQ(b[e + 3], 0);
    EXPECT_EQ(U16(b, e + 4), 1);
    EXPECT_EQ(U16(b, e + 6), 32);
    uint32_t length = U32(b, e + 8);
    uint32_t offset = U32(b, e + 12);
    EXPECT_EQ(offset, expected_offset);
    ASSERT_LE(static_cast<size_t>(offset) + length, b.size());
    Image decoded;
    ASSERT_TRUE(DecodePNG(std::string_view(b).substr(offset, length), &decoded)) << sizes[i];
    EXPECT_EQ(decoded.rgba, Render(sizes[i], "attention", 0).rgba);
    expected_offset += length;
  }
  EXPECT_EQ(expected_offset, b.size());
}

}  // namespace
}  // namespace ambertide::tray::icon
