// The scrubber every text of a diagnostics bundle passes through before it leaves the device. It is a
// security boundary: whatever a log line held, no listed secret (the device key, the uninstall and pause
// secrets), no device-key-like token, no bearer or basic credential, no secret-named value, no private key
// and no URL path, query, fragment or user information survives it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ambertide::diag {

inline constexpr std::string_view kRedacted = "[redacted]";
// Listed secrets this short are too likely to be ordinary text and are left to the other rules.
inline constexpr size_t kMinSecretLength = 8;

class Scrubber {
 public:
  Scrubber() = default;
  explicit Scrubber(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {}

  // In this order:
  //  1. every occurrence of each listed secret of kMinSecretLength or more characters -> "[redacted]";
  //  2. every http, https, ws or wss URL (any case) -> scheme "://" host: path, query, fragment and any
  //     user information are dropped (a backslash escaping a quote ends the URL, so JSON text stays JSON);
  //  3. every key-like token ("at_" and 8 or more of A-Z a-z 0-9 _ -) -> "at_[redacted]";
  //  4. credentials after "Bearer" or "Basic", JSON web tokens and private-key blocks -> "[redacted]";
  //     the string value of a JSON member, and the value of a name=value pair, whose name speaks of a
  //     token, secret, password, API or access or private key, authorization, cookie or credential ->
  //     "[redacted]" (also inside JSON text that is itself escaped in a string);
  //  5. rules 2 and 3 once more, since a removal may join what stood around it.
  std::string Scrub(std::string_view text) const;

  const std::vector<std::string>& secrets() const { return secrets_; }

 private:
  std::vector<std::string> secrets_;
};

}  // namespace ambertide::diag
