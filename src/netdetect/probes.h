// What the agent's two network probes aim at. The trusted-network probe opens TLS to the first exact
// steered host, where an organization's inspecting proxy would answer; the captive-portal probe asks a
// public detection page, which an administrator may replace with the managed setting
// CaptivePortalProbeURL (for networks where the public page is blocked).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "platform/registry.h"

namespace ambertide::netdetect {

inline constexpr ErrorId kErrNoOrgCA{"trusted network: no organization CA"};
inline constexpr ErrorId kErrNoProbeHost{"trusted network: no steered host to verify with"};

// A public detection page whose normal answer is 200 with "Success" in the body.
inline constexpr std::string_view kDefaultCaptiveProbeURL = "http://captive.apple.com/hotspot-detect.html";
inline constexpr std::string_view kCaptiveProbeURLValue = "CaptivePortalProbeURL";

struct ProbeTarget {
  std::string host;     // the server name
  std::string address;  // host:port to dial
};
// The first exact steered host on port 443, or on the first configured port when 443 is not steered (an
// inspecting proxy only matters on the steered ports); kErrNoProbeHost without an exact host.
Result<ProbeTarget> TrustedProbeTarget(const config::Config& cfg);

// The managed CaptivePortalProbeURL (the device-management key wins over the installer's), when it is an
// http or https URL with a host; none when unset. An unusable value is an error naming it.
Result<std::optional<std::string>> ManagedCaptiveProbeURL(const platform::Registry& registry);

}  // namespace ambertide::netdetect
