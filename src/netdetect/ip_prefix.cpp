#include "netdetect/ip_prefix.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

#include "base/ip_literal.h"

namespace ambertide::netdetect {

namespace ip = boost::asio::ip;

namespace {

int Width(const IpAddr& a) { return a.v4 ? 32 : 128; }

}  // namespace

std::optional<IpAddr> ParseIp(std::string_view s) {
  // (Without a zone: "fe80::1%eth0" names no network.)
  auto parsed = ParseIpLiteral(s);
  if (!parsed) return std::nullopt;
  IpAddr out;
  if (parsed->is_v4()) {
    auto b = parsed->to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.bytes.begin());
  } else {
    out.v4 = false;
    out.bytes = parsed->to_v6().to_bytes();
  }
  return out;
}

std::string IpAddr::String() const {
  if (v4) {
    return ip::address_v4(ip::address_v4::bytes_type{bytes[0], bytes[1], bytes[2], bytes[3]}).to_string();
  }
  return ip::address_v6(bytes).to_string();
}

bool IpAddr::Local() const {
  if (v4) {
    bool unspecified = bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0;
    return unspecified || bytes[0] == 127 || (bytes[0] == 169 && bytes[1] == 254) ||
           (bytes[0] >= 224 && bytes[0] <= 239);
  }
  ip::address_v6 a(bytes);
  if (a.is_v4_mapped()) {
    auto v4addr = ip::make_address_v4(ip::v4_mapped, a);
    IpAddr inner;
    auto b = v4addr.to_bytes();
    std::copy(b.begin(), b.end(), inner.bytes.begin());
    return inner.Local();
  }
  return a.is_unspecified() || a.is_loopback() || a.is_link_local() || a.is_multicast();
}

bool IpPrefix::Contains(const IpAddr& a) const {
  if (a.v4 != addr.v4) return false;
  int full = bits / 8;
  for (int i = 0; i < full; ++i) {
    if (a.bytes[i] != addr.bytes[i]) return false;
  }
  int rest = bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a.bytes[full] & mask) == addr.bytes[full];
}

std::string IpPrefix::String() const { return addr.String() + "/" + std::to_string(bits); }

std::optional<IpPrefix> ParsePrefix(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = ParseIp(s.substr(0, slash));
  if (!addr) return std::nullopt;
  std::string_view digits = s.substr(slash + 1);
  // Decimal without sign or leading zeros, as prefix lengths are written.
  if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  int bits = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > Width(*addr)) return std::nullopt;
  IpPrefix p{.addr = *addr, .bits = bits};
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(bits - i * 8, 0, 8);
    p.addr.bytes[i] &= keep == 0 ? 0 : static_cast<uint8_t>(0xFF << (8 - keep));
  }
  return p;
}

}  // namespace ambertide::netdetect
