#include "platform/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace ambertide::platform {

Result<std::vector<InterfaceSummary>> ListInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(std::string("getifaddrs: ") + std::strerror(errno));
  std::vector<InterfaceSummary> out;
  // getifaddrs lists an interface once per address (and once for its link); fold them by name.
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    InterfaceSummary* s = nullptr;
    for (auto& known : out) {
      if (known.name == a->ifa_name) s = &known;
    }
    if (s == nullptr) s = &out.emplace_back(InterfaceSummary{.name = a->ifa_name});
    s->up = s->up || (a->ifa_flags & IFF_UP) != 0;
    s->loopback = s->loopback || (a->ifa_flags & IFF_LOOPBACK) != 0;
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) s->ipv4 = true;
    if (a->ifa_addr->sa_family == AF_INET6) s->ipv6 = true;
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace ambertide::platform
