#include "agent/status_checks.h"

#include "base/strings.h"

namespace ambertide::agent {

using localapi::Check;

Check serviceCheck(SystemTime started) { return Check{.id = "service", .state = "ok", .since = started}; }

Check systemProxyCheck(bool managed, bool applied) {
  if (!managed) return Check{.id = "system_proxy", .state = "warn", .detail = "off"};
  if (applied) return Check{.id = "system_proxy", .state = "ok", .detail = "applied"};
  return Check{.id = "system_proxy", .state = "fail", .detail = "missing"};
}

Check certificateCheck(const CertificateInputs& in, SystemTime now) {
  Check c{.id = "certificate"};
  if (!in.file_read) {
    c.state = "info";
    c.detail = "none";
  } else if (!in.trusted) {
    c.state = "warn";
    c.detail = "unknown";
  } else if (!*in.trusted) {
    c.state = "fail";
    c.detail = "untrusted";
    c.fix = "trust_ca";
  } else if (!in.expiry) {
    c.state = "ok";
    c.detail = "trusted";
  } else {
    bool expiring = *in.expiry - now < kCaExpiryWarning;
    c.state = expiring ? "warn" : "ok";
    c.detail = expiring ? "expiring" : "trusted";
    c.since = *in.expiry;
  }
  return c;
}

Check cloudCheck(const CloudInputs& in) {
  if (in.via_trusted_network) return Check{.id = "cloud", .state = "info", .detail = "via_network"};
  if (in.probe_ok) return Check{.id = "cloud", .state = "ok", .detail = std::to_string(in.probe_ms) + " ms"};
  if (in.captive_portal) {
    return Check{.id = "cloud", .state = "fail", .detail = "captive_portal", .fix = "open_portal"};
  }
  return Check{.id = "cloud", .state = "fail", .detail = "unreachable"};
}

Check policyCheck(const PolicyInputs& in) {
  if (!in.has_syncer) return Check{.id = "policy", .state = "info", .detail = "not_managed"};
  if (!in.last_error.empty()) {
    return Check{.id = "policy", .state = "fail", .detail = in.last_error, .fix = "sync_policy"};
  }
  if (in.revision > 0) {
    return Check{.id = "policy", .state = "ok", .detail = "v" + std::to_string(in.revision), .since = in.synced};
  }
  return Check{.id = "policy", .state = "warn", .detail = "pending", .fix = "sync_policy"};
}

std::optional<Check> networkCheck(const NetworkInputs& in) {
  if (in.state.empty() || in.state == "off") return std::nullopt;
  Check c{.id = "network", .state = in.trusted ? "info" : "ok", .detail = in.state, .network = in.network};
  if (in.checked && in.checked->time_since_epoch().count() != 0) c.since = in.checked;
  return c;
}

std::optional<Check> otherClientsCheck(const std::vector<std::string>& names) {
  if (names.empty()) return std::nullopt;
  return Check{.id = "other_clients", .state = "info", .detail = Join(names, "; ")};
}

Check developerToolsCheck(bool env_failed) {
  if (env_failed) return Check{.id = "developer_tools", .state = "warn", .detail = "env_failed"};
  return Check{.id = "developer_tools", .state = "info", .detail = "on"};
}

}  // namespace ambertide::agent
