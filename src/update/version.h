// Release versions as the updater orders them: an optional leading "v", major.minor.patch, an optional
// pre-release after "-" and an optional build text after "+" that takes no part in the order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ambertide::update {

struct Version {
  // Decimal digits without leading zeros ("0" for zero), so that numbers of any length compare exactly.
  std::string major, minor, patch;
  std::string pre;  // empty: a release
};

// Nothing when text is not a version.
std::optional<Version> ParseVersion(std::string_view text);

// Whether a is newer than b; false unless both are versions. Numbers compare numerically; with equal
// numbers a release is newer than a pre-release, and of two pre-releases the greater text byte by byte.
bool Newer(std::string_view a, std::string_view b);

}  // namespace ambertide::update
