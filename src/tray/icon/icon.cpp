#include "tray/icon/icon.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace ambertide::tray::icon {

namespace {

struct Color {
  double r = 0, g = 0, b = 0;
};

struct Point {
  double x = 0, y = 0;
};

double Dist(Point p, Point q) { return std::hypot(p.x - q.x, p.y - q.y); }

// Distance from p to the segment a-b.
double SegmentDist(Point p, Point a, Point b) {
  double dx = b.x - a.x, dy = b.y - a.y;
  double len2 = dx * dx + dy * dy;
  double t = len2 == 0 ? 0 : ((p.x - a.x) * dx + (p.y - a.y) * dy) / len2;
  t = std::clamp(t, 0.0, 1.0);
  return Dist(p, Point{a.x + t * dx, a.y + t * dy});
}

struct Segment {
  Point a, b;
};

struct Badge {
  Color color;
  std::vector<Segment> glyph;  // in badge coordinates
  double stroke = 0;
};

std::optional<Badge> BadgeOf(std::string_view state) {
  if (state == "attention") {
    return Badge{{194, 106, 5}, {{{0.5, 0.25}, {0.5, 0.56}}, {{0.5, 0.75}, {0.5, 0.751}}}, 0.17};
  }
  if (state == "paused") {
    return Badge{{82, 96, 117}, {{{0.37, 0.3}, {0.37, 0.7}}, {{0.63, 0.3}, {0.63, 0.7}}}, 0.16};
  }
  if (state == "off") {
    return Badge{{180, 35, 24}, {{{0.32, 0.32}, {0.68, 0.68}}, {{0.68, 0.32}, {0.32, 0.68}}}, 0.15};
  }
  return std::nullopt;
}

constexpr Color kWhite{255, 255, 255};
constexpr Point kBadgeCentre{0.8, 0.8};
constexpr double kBadgeRadius = 0.195;
constexpr double kBadgeGap = 0.245;
constexpr Point kCrescentOuter{0.52, 0.5};
constexpr Point kCrescentInner{0.44, 0.43};
constexpr double kCrescentRadius = 0.26;
constexpr double kRingRadius = 0.3;
constexpr double kRingHalfWidth = 0.007;

// Within 0.21 of the square [0.25, 0.75] x [0.25, 0.75]: spans 0.04 to 0.96 with corners of radius 0.21.
bool InRoundedSquare(Point p) {
  double dx = std::max({0.25 - p.x, 0.0, p.x - 0.75});
  double dy = std::max({0.25 - p.y, 0.0, p.y - 0.75});
  return std::hypot(dx, dy) <= 0.21;
}

Color Gradient(Point p, bool grey) {
  double t = std::clamp((p.x + p.y) / 2, 0.0, 1.0);
  Color c{29 + (53 - 29) * t, 91 + (198 - 91) * t, 255 + (244 - 255) * t};
  if (grey) {
    double g = (0.299 * c.r + 0.587 * c.g + 0.114 * c.b) * 0.55;
    c = Color{60 + g, 66 + g, 78 + g};
  }
  return c;
}

struct Shader {
  std::optional<Badge> badge;
  bool grey = false;
  bool ring = false;

  // The colour of a sample, or nothing when it is transparent.
  std::optional<Color> Shade(Point p) const {
    if (badge) {
      double d = Dist(p, kBadgeCentre);
      if (d <= kBadgeRadius) {
        Point g{(p.x - kBadgeCentre.x) / 0.39 + 0.5, (p.y - kBadgeCentre.y) / 0.39 + 0.5};
        for (const auto& s : badge->glyph) {
          if (SegmentDist(g, s.a, s.b) <= badge->stroke / 2) return kWhite;
        }
        return badge->color;
      }
      if (d <= kBadgeGap) return std::nullopt;
    }
    if (!InRoundedSquare(p)) return std::nullopt;
    if (Dist(p, kCrescentOuter) <= kCrescentRadius && Dist(p, kCrescentInner) > kCrescentRadius)
      return kWhite;
    Color c = Gradient(p, grey);
    if (ring && std::abs(Dist(p, kCrescentOuter) - kRingRadius) <= kRingHalfWidth) {
      c = Color{c.r + (255 - c.r) * 0.35, c.g + (255 - c.g) * 0.35, c.b + (255 - c.b) * 0.35};
    }
    return c;
  }
};

uint8_t Channel(double v) { return static_cast<uint8_t>(std::clamp(std::round(v), 0.0, 255.0)); }

// ---- PNG through libpng, into memory ----

void AppendData(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

void Flush(png_structp) {}

// libpng reports errors by longjmp; this function holds no object with a destructor between setjmp and the
// calls that may jump, so nothing is skipped.
bool WritePNG(const Image& image, png_bytep* rows, std::string* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, &AppendData, &Flush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.size), static_cast<png_uint_32>(image.size), 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::array<uint8_t, 4> Image::At(int c, int r) const {
  size_t i = (static_cast<size_t>(r) * static_cast<size_t>(size) + static_cast<size_t>(c)) * 4;
  return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
}

Image Render(int size, std::string_view state, double margin) {
  size = std::clamp(size, 1, 4096);
  margin = std::clamp(margin, 0.0, 0.49);
  Shader shader{BadgeOf(state), state == "off", size * (1 - 2 * margin) * 0.014 >= 1};
  const int n = size < 33 ? 6 : 4;
  const double scale = 1 - 2 * margin;

  Image img;
  img.size = size;
  img.rgba.assign(static_cast<size_t>(size) * static_cast<size_t>(size) * 4, 0);
  for (int r = 0; r < size; ++r) {
    for (int c = 0; c < size; ++c) {
      double opacity = 0, sr = 0, sg = 0, sb = 0;
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
          Point p{((c + (j + 0.5) / n) / size - margin) / scale,
                  ((r + (i + 0.5) / n) / size - margin) / scale};
          if (auto color = shader.Shade(p)) {
            opacity += 1;
            sr += color->r;
            sg += color->g;
            sb += color->b;
          }
        }
      }
      if (opacity == 0) continue;
      uint8_t* px =
          &img.rgba[(static_cast<size_t>(r) * static_cast<size_t>(size) + static_cast<size_t>(c)) * 4];
      px[0] = Channel(sr / opacity);
      px[1] = Channel(sg / opacity);
      px[2] = Channel(sb / opacity);
      px[3] = Channel(255 * opacity / (n * n));
    }
  }
  return img;
}

std::vector<uint8_t> ARGB32(const Image& image) {
  std::vector<uint8_t> out(image.rgba.size());
  for (size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    out[i] = image.rgba[i + 3];
    out[i + 1] = image.rgba[i];
    out[i + 2] = image.rgba[i + 1];
    out[i + 3] = image.rgba[i + 2];
  }
  return out;
}

Result<std::string> EncodePNG(const Image& image) {
  if (image.size <= 0 ||
      image.rgba.size() != static_cast<size_t>(image.size) * static_cast<size_t>(image.size) * 4) {
    return Fail("png: image is not size x size RGBA");
  }
  std::vector<png_bytep> rows(static_cast<size_t>(image.size));
  for (size_t r = 0; r < rows.size(); ++r) {
    // libpng only reads the rows; its row type is not const.
    rows[r] = const_cast<png_bytep>(image.rgba.data() + r * static_cast<size_t>(image.size) * 4);
  }
  std::string out;
  if (!WritePNG(image, rows.data(), &out)) return Fail("png: encoding failed");
  return out;
}

Result<std::string> PNG(std::string_view state, int size) { return EncodePNG(Render(size, state, 0)); }

Result<std::string> BrandPNG(int size, double margin) { return EncodePNG(Render(size, "protected", margin)); }

Result<std::string> ICO(std::string_view state) {
  static constexpr std::array<int, 5> kSizes{16, 20, 24, 32, 48};
  std::vector<std::string> images;
  for (int size : kSizes) {
    auto png = PNG(state, size);
    if (!png) return std::unexpected(png.error().Wrap("ico"));
    images.push_back(std::move(*png));
  }
  std::string out;
  PutU16(out, 0);
  PutU16(out, 1);
  PutU16(out, static_cast<uint16_t>(images.size()));
  uint32_t offset = static_cast<uint32_t>(6 + 16 * images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    out.push_back(static_cast<char>(kSizes[i]));  // width
    out.push_back(static_cast<char>(kSizes[i]));  // height
    out.push_back(0);                             // colour count
    out.push_back(0);                             // reserved
    PutU16(out, 1);                               // planes
    PutU16(out, 32);                              // bits per pixel
    PutU32(out, static_cast<uint32_t>(images[i].size()));
    PutU32(out, offset);
    offset += static_cast<uint32_t>(images[i].size());
  }
  for (const auto& img : images) out += img;
  return out;
}

}  // namespace ambertide::tray::icon
