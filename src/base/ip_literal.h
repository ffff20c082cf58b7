// IP address literals in their one strict textual form, the same on every system: IPv4 as four decimal
// numbers 0-255 without leading zeros ("127.0.0.1", not "127.1" or "127.000.0.1"), IPv6 as RFC 4291 text
// (an IPv4 tail in the strict form) without brackets or a zone. The systems' own parsers differ at the
// edges (Windows takes "127.1" and "[::1]"), and a listen address or a trusted prefix must not mean one
// thing on one machine and another elsewhere.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string_view>

namespace ambertide {

std::optional<boost::asio::ip::address> ParseIpLiteral(std::string_view s);

}  // namespace ambertide
