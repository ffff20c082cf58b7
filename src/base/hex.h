// Bytes as hexadecimal text, two digits per byte: upper-case for certificate fingerprints (as certutil and
// the certificate dialogs print them), lower-case for digests in URLs and files.
#pragma once

#include <string>
#include <string_view>

namespace ambertide {

enum class HexCase { kLower, kUpper };

inline std::string HexEncode(std::string_view bytes, HexCase hex_case) {
  const char* digits = hex_case == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace ambertide
