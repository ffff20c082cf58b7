// IP addresses and network prefixes as the trusted-network detector compares them: the policy's prefixes
// ("10.20.0.0/16", "fd00:1::/48"), reduced to their network address, and the machine's addresses, of which
// loopback, link-local unicast, multicast and unspecified ones never count as being on a network.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ambertide::netdetect {

struct IpAddr {
  bool v4 = true;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four

  // The canonical text ("10.0.0.0", "fd00::").
  std::string String() const;
  // Loopback, link-local unicast, multicast or unspecified: an address that names no network the device
  // is on.
  bool Local() const;
};

// An IPv4 dotted quad or an IPv6 address (no zone, no brackets).
std::optional<IpAddr> ParseIp(std::string_view s);

struct IpPrefix {
  IpAddr addr;  // the network address: host bits cleared
  int bits = 0;

  bool Contains(const IpAddr& a) const;
  // "address/bits" in canonical form.
  std::string String() const;
};

// "address/bits" with bits in decimal (at most 32 for IPv4, 128 for IPv6), reduced to its network address.
std::optional<IpPrefix> ParsePrefix(std::string_view s);

}  // namespace ambertide::netdetect
