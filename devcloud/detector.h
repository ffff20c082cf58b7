// The stand-in AI gateway's detector of sensitive data: e-mail addresses, payment card numbers that pass
// the Luhn check, IBANs with a valid checksum, cloud access keys and private key blocks. Linear-time
// regular expressions (RE2) find candidates; checksums confirm them.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ambertide::devcloud {

// The categories, as the labels the gateway answers with.
inline constexpr std::string_view kEmail = "email";
inline constexpr std::string_view kCardNumber = "card_number";
inline constexpr std::string_view kIban = "iban";
inline constexpr std::string_view kAwsAccessKey = "aws_access_key";
inline constexpr std::string_view kGoogleApiKey = "google_api_key";
inline constexpr std::string_view kPrivateKey = "private_key";
inline constexpr std::array<std::string_view, 6> kCategories = {kEmail,        kCardNumber,   kIban,
                                                                 kAwsAccessKey, kGoogleApiKey, kPrivateKey};

struct Finding {
  size_t start = 0;  // byte offsets into the text
  size_t end = 0;
  std::string_view category;
};

// The findings of text, in order and without overlaps (of overlapping candidates the earlier, then the
// longer, wins).
std::vector<Finding> Detect(std::string_view text);

// Whether digits (only '0'-'9') pass the Luhn check.
bool LuhnValid(std::string_view digits);
// Whether an IBAN without spaces has two letters, two check digits, a valid length for its country when
// the country is known, and the ISO 7064 mod-97 remainder 1.
bool IbanValid(std::string_view iban);

}  // namespace ambertide::devcloud
