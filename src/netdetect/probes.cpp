#include "netdetect/probes.h"

#include "net/addr.h"

namespace ambertide::netdetect {

namespace {

constexpr std::string_view kPolicyKey = "SOFTWARE\\Policies\\Ambertide\\Agent";
constexpr std::string_view kInstallerKey = "SOFTWARE\\Ambertide\\Agent";

}  // namespace

Result<ProbeTarget> TrustedProbeTarget(const config::Config& cfg) {
  std::string host = cfg.FirstExactHost();
  if (host.empty()) return Fail(kErrNoProbeHost);
  int64_t port = 443;
  if (!cfg.PortSteered(443) && !cfg.Ports.empty()) port = cfg.Ports.front();
  return ProbeTarget{.host = host, .address = net::JoinHostPort(host, std::to_string(port))};
}

Result<std::optional<std::string>> ManagedCaptiveProbeURL(const platform::Registry& registry) {
  for (std::string_view path : {kPolicyKey, kInstallerKey}) {
    platform::RegKey key{
        .root = platform::RegRoot::kLocalMachine, .view = platform::RegView::k64, .path = std::string(path)};
    auto value = registry.Get(key, kCaptiveProbeURLValue);
    if (!value) return Fail(value.error());
    if (!*value) continue;
    auto text = (*value)->AsString();
    if (!text || text->empty()) continue;
    auto url = config::ParseUrl(*text);
    if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
      return Fail(std::string(kCaptiveProbeURLValue) + ": must be an http or https URL with a host");
    }
    return std::optional<std::string>(*text);
  }
  return std::optional<std::string>();
}

}  // namespace ambertide::netdetect
