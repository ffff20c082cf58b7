// The protection checks of the agent status, each built from what its component last observed: pure
// functions, so every row of the catalogue is decided here and tested without the machine.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "localapi/records.h"

namespace ambertide::agent {

// A trusted CA less than this long before its expiry (or after it) is shown as expiring.
inline constexpr std::chrono::seconds kCaExpiryWarning{2592000};

localapi::Check serviceCheck(SystemTime started);

// managed: the agent manages the system proxy; applied: the manager reports the PAC URL applied.
localapi::Check systemProxyCheck(bool managed, bool applied);

struct CertificateInputs {
  bool file_read = false;           // the CA file could be read
  std::optional<bool> trusted;      // none: the trust test failed
  std::optional<SystemTime> expiry;  // the CA's not-after, when its first PEM block parses
};
localapi::Check certificateCheck(const CertificateInputs& in, SystemTime now);

struct CloudInputs {
  bool via_trusted_network = false;
  bool probe_ok = false;
  int64_t probe_ms = 0;
  bool captive_portal = false;  // the probe failed and a captive portal is found
};
localapi::Check cloudCheck(const CloudInputs& in);

struct PolicyInputs {
  bool has_syncer = false;
  std::string last_error;
  int64_t revision = 0;
  std::optional<SystemTime> synced;
};
localapi::Check policyCheck(const PolicyInputs& in);

struct NetworkInputs {
  bool trusted = false;
  std::string state;  // "off" (no row), "trusted", "unverified", "not_matched", "no_ca"
  std::string network;
  std::optional<SystemTime> checked;
};
// None when the row is not shown.
std::optional<localapi::Check> networkCheck(const NetworkInputs& in);

// None when no coexisting client was found.
std::optional<localapi::Check> otherClientsCheck(const std::vector<std::string>& names);

// env_failed: the environment keeper's last run failed.
localapi::Check developerToolsCheck(bool env_failed);

}  // namespace ambertide::agent
