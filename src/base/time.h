// RFC 3339 time formatting and parsing (UTC, up to nine fractional digits with trailing zeros dropped).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ambertide {

using SystemTime = std::chrono::system_clock::time_point;

// "2026-12-15T03:55:39.12Z": UTC, fraction only when non-zero, trailing zeros dropped.
std::string FormatRFC3339Nano(SystemTime t);
// Whole seconds, "2026-12-15T03:55:39Z".
std::string FormatRFC3339(SystemTime t);
// Accepts "Z" or a numeric offset and any number of fractional digits up to nine. Times the clock cannot hold
// (after 2262 or before 1677) become SystemTime::max() or min().
std::optional<SystemTime> ParseRFC3339(std::string_view s);

}  // namespace ambertide
