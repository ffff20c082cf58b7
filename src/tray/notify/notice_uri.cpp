#include "tray/notify/notice_uri.h"

#include <cstdint>

#include "base/strings.h"

namespace ambertide::tray::notify {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one query component: "+" is a space and "%XX" a byte; a malformed escape makes it unreadable.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The first value of key in a raw query; pairs that cannot be read (a ";" in them, a bad escape) are
// skipped, as a URL library's query parser would.
std::string FirstQueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto k = QueryUnescape(pair.substr(0, eq));
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!k || !v) continue;
    if (*k == key) return *v;
  }
  return "";
}

// A decimal integer with an optional sign, without overflow.
std::optional<int64_t> ParseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    if (v > (INT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return negative ? -v : v;
}

}  // namespace

std::string NoticeURI(int64_t seq) { return std::string(kScheme) + ":notice?event=" + std::to_string(seq); }

std::optional<int64_t> ParseNotice(std::string_view text) {
  text = TrimSpace(text);
  std::string candidate;
  constexpr std::string_view kPrefix = "ambertide-tray:";
  if (text.starts_with(kPrefix)) {
    std::string_view rest = text.substr(kPrefix.size());
    // A URI holds no control characters.
    for (char c : rest) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    }
    rest = rest.substr(0, rest.find('#'));
    size_t q = rest.find('?');
    std::string_view opaque = rest.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
    if (opaque != "notice") return std::nullopt;
    candidate = FirstQueryValue(query, "event");
  } else {
    candidate = std::string(text);
  }
  auto n = ParseInt(candidate);
  if (!n || *n < 1) return std::nullopt;
  return n;
}

}  // namespace ambertide::tray::notify
