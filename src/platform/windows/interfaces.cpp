// The machine's network interfaces from GetAdaptersAddresses: the summaries for diagnostics and the
// addresses of the interfaces that are up for the trusted-network detector.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <boost/asio/ip/address.hpp>
#include <vector>

#include "platform/interface_addrs.h"
#include "platform/interfaces.h"
#include "platform/windows/win_util.h"

namespace ambertide::platform {

namespace {

// Every adapter with its unicast addresses; the buffer the list lives in is returned with it.
Result<std::vector<char>> Adapters() {
  ULONG size = 16384;
  std::vector<char> buf;
  for (int attempt = 0; attempt < 4; ++attempt) {
    buf.resize(size);
    ULONG rc = GetAdaptersAddresses(AF_UNSPEC,
                                    GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                    nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    if (rc == ERROR_SUCCESS) return buf;
    if (rc == ERROR_NO_DATA) return std::vector<char>();
    if (rc != ERROR_BUFFER_OVERFLOW) return std::unexpected(win::Win32Error("network interfaces", rc));
  }
  return Fail("network interfaces: the list kept growing");
}

template <class Fn>
Status ForEachAdapter(Fn fn) {
  auto buf = Adapters();
  if (!buf) return std::unexpected(buf.error());
  if (buf->empty()) return Ok();
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf->data()); a != nullptr; a = a->Next) fn(*a);
  return Ok();
}

// The address as text, without a zone; empty for other families.
std::string AddressText(const SOCKADDR* sa) {
  namespace ip = boost::asio::ip;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<unsigned char, 4> b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    return ip::address_v4(b).to_string();
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<unsigned char, 16> b;
    std::memcpy(b.data(), &in->sin6_addr, 16);
    return ip::address_v6(b).to_string();
  }
  return {};
}

}  // namespace

Result<std::vector<InterfaceSummary>> ListInterfaces() {
  std::vector<InterfaceSummary> out;
  auto st = ForEachAdapter([&](const IP_ADAPTER_ADDRESSES& a) {
    InterfaceSummary s{.name = a.FriendlyName != nullptr ? win::Narrow(a.FriendlyName) : std::string(a.AdapterName),
                       .up = a.OperStatus == IfOperStatusUp,
                       .loopback = a.IfType == IF_TYPE_SOFTWARE_LOOPBACK};
    for (auto* u = a.FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (u->Address.lpSockaddr->sa_family == AF_INET) {
        s.ipv4 = true;
      } else {
        s.ipv6 = true;
      }
    }
    out.push_back(std::move(s));
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<std::vector<std::string>> InterfaceAddresses() {
  std::vector<std::string> out;
  auto st = ForEachAdapter([&](const IP_ADAPTER_ADDRESSES& a) {
    if (a.OperStatus != IfOperStatusUp) return;
    for (auto* u = a.FirstUnicastAddress; u != nullptr; u = u->Next) {
      std::string text = AddressText(u->Address.lpSockaddr);
      if (!text.empty()) out.push_back(std::move(text));
    }
  });
  if (!st) return std::unexpected(st.error());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace ambertide::platform
