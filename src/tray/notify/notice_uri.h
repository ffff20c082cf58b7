// The notification URI that a click on a toast hands back to the tray ("ambertide-tray:notice?event=12"),
// and ParseNotice, which reads an event number back from that URI or from a bare number. ParseNotice reads
// outside input (a command-line argument the shell fills in): it is total and never throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ambertide::tray::notify {

inline constexpr std::string_view kScheme = "ambertide-tray";

// "ambertide-tray:notice?event=" followed by seq in decimal.
std::string NoticeURI(int64_t seq);

// The event number (at least 1) of a notification URI or of a decimal number (an optional sign allowed),
// surrounding white space removed; none for anything else.
std::optional<int64_t> ParseNotice(std::string_view text);

}  // namespace ambertide::tray::notify
