// Small string helpers shared by every package: trimming, case folding, splitting, quoting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ambertide {

// Removes surrounding ASCII white space (space, tab, CR, LF, VT, FF).
std::string_view TrimSpace(std::string_view s);
std::string ToLowerAscii(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);
std::vector<std::string> Split(std::string_view s, char sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// Escaped for a URL query value: letters, digits and "-_.~" stay, a space becomes "+", every other byte
// "%XX" with upper-case hex digits.
std::string QueryEscape(std::string_view s);
// Double-quoted with Go-style escapes, as printed by "%q".
std::string Quote(std::string_view s);

}  // namespace ambertide
