// The private half of the agent's default release key (the test key that development and test builds of
// the agent trust, see src/update/CMakeLists.txt). Only devcloud holds it: it signs the stand-in releases.
// Release builds of the agent trust the vendor's own key instead and never accept these manifests.
#pragma once

#include <string_view>

namespace ambertide::devcloud {

inline constexpr std::string_view kReleaseTestKeyPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIAgz9HDM4W5SVpqa/i32phvKi9tBaOHQFlZLvamnlj4u\n"
    "-----END PRIVATE KEY-----\n";

// Its public half as the agent's build setting holds it.
inline constexpr std::string_view kReleaseTestPublicKey = "MWTUNRbhxXeEN2SxJkL1FM8OpI3I+xn6drwofRCT0yw=";

}  // namespace ambertide::devcloud
