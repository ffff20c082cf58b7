// The product version, fixed at build time from the CMake project version. A build of the agent may set
// AMBERTIDE_BUILD_VERSION to carry another version (the higher-versioned agent that update tests install).
#pragma once

#include <string_view>

namespace ambertide {

#ifdef AMBERTIDE_BUILD_VERSION
inline constexpr std::string_view kVersion = AMBERTIDE_BUILD_VERSION;
#else
inline constexpr std::string_view kVersion = AMBERTIDE_VERSION;
#endif

}  // namespace ambertide
