#include "netdetect/coexist.h"

#include <algorithm>
#include <set>

namespace ambertide::netdetect {

const std::vector<KnownClient>& KnownClients() {
  static const std::vector<KnownClient> known = {
      {"ZSATunnel", "Zscaler Client Connector"},
      {"ZSAService", "Zscaler Client Connector"},
      {"stAgentSvc", "Netskope Client"},
      {"PanGPS", "Palo Alto GlobalProtect"},
      {"vpnagent", "Cisco Secure Client (AnyConnect)"},
      {"csc_vpnagent", "Cisco Secure Client (AnyConnect)"},
      {"FortiClient", "FortiClient"},
      {"WireGuardManager", "WireGuard"},
      {"OpenVPNService", "OpenVPN"},
      {"umbrella_RC", "Cisco Umbrella"},
  };
  return known;
}

std::vector<Client> Detect(const platform::Registry& registry) {
  std::set<std::string_view> found;
  for (const auto& k : KnownClients()) {
    if (found.contains(k.name)) continue;
    platform::RegKey key{.root = platform::RegRoot::kLocalMachine,
                         .view = platform::RegView::k64,
                         .path = std::string(kServicesKey) + "\\" + std::string(k.service)};
    auto exists = registry.KeyExists(key);
    if (exists && *exists) found.insert(k.name);
  }
  std::vector<Client> out;
  for (auto name : found) out.push_back(Client{.Name = std::string(name), .Steers = true});
  std::sort(out.begin(), out.end(), [](const Client& a, const Client& b) { return a.Name < b.Name; });
  return out;
}

ClientCache::ClientCache(std::function<std::vector<Client>()> detect, Clock now)
    : detect_(std::move(detect)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::vector<Client> ClientCache::Get() {
  auto at = now_();
  {
    std::lock_guard lock(mu_);
    if (at_ && !clients_.empty() && at - *at_ < kTTL) return clients_;
  }
  // Outside the lock: reading the registry may wait on its file lock.
  std::vector<Client> fresh = detect_();
  std::lock_guard lock(mu_);
  at_ = at;
  clients_ = fresh;
  return fresh;
}

}  // namespace ambertide::netdetect
