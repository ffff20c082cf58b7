// Other installed network clients that also steer traffic (VPNs, secure web gateways), found by their
// Windows service keys, for the status view: when one of them is there, it may be why AI apps behave
// differently. Only the presence of a service key is read.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace ambertide::netdetect {

struct Client {
  std::string Name;    // display name
  bool Steers = true;  // the client steers traffic itself
};

struct KnownClient {
  std::string_view service;  // key name under SYSTEM\CurrentControlSet\Services
  std::string_view name;
};
// The known clients, every one of which steers traffic.
const std::vector<KnownClient>& KnownClients();

inline constexpr std::string_view kServicesKey = "SYSTEM\\CurrentControlSet\\Services";

// The installed clients, one per display name, sorted by display name. A key that cannot be read counts as
// not installed.
std::vector<Client> Detect(const platform::Registry& registry);

// Detect's answer kept for ten minutes: the status asks on every request, the registry need not.
class ClientCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::minutes kTTL{10};

  ClientCache(std::function<std::vector<Client>()> detect, Clock now = {});
  std::vector<Client> Get();

 private:
  std::function<std::vector<Client>()> detect_;
  Clock now_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> at_;
  std::vector<Client> clients_;
};

}  // namespace ambertide::netdetect
