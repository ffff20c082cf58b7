#include "base/ip_literal.h"

#include <string>

namespace ambertide {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool StrictDottedQuad(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int value = 0;
    while (i < s.size() && IsDigit(s[i]) && i - start < 3) value = value * 10 + (s[i++] - '0');
    size_t len = i - start;
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return false;
    if (++parts == 4) return i == s.size();
    if (i >= s.size() || s[i] != '.') return false;
    ++i;
  }
}

// Only the characters of the form; the library checks the groups and the "::".
bool Ipv6Shape(std::string_view s) {
  size_t tail = s.rfind(':');
  if (tail == std::string_view::npos) return false;
  std::string_view groups = s.substr(0, tail + 1);
  std::string_view last = s.substr(tail + 1);
  for (char c : groups) {
    if (!IsHex(c) && c != ':') return false;
  }
  if (last.find('.') != std::string_view::npos) return StrictDottedQuad(last);
  for (char c : last) {
    if (!IsHex(c)) return false;
  }
  return true;
}

}  // namespace

std::optional<boost::asio::ip::address> ParseIpLiteral(std::string_view s) {
  // Longer than any address text (45 characters for IPv6 with an IPv4 tail).
  if (s.empty() || s.size() > 45) return std::nullopt;
  bool v6 = s.find(':') != std::string_view::npos;
  if (v6 ? !Ipv6Shape(s) : !StrictDottedQuad(s)) return std::nullopt;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(s), ec);
  if (ec || addr.is_v6() != v6) return std::nullopt;
  return addr;
}

}  // namespace ambertide
