// Time-based one-time codes (RFC 6238 over RFC 4226: HMAC-SHA1, 30-second steps) from a device's pause
// secret, and the base32 text form (RFC 4648) the secret travels in. The platform issues the code for one
// device; the agent checks it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace ambertide::pause {

inline constexpr std::chrono::seconds kStep{30};
// Secrets shorter than this many bytes are refused (RFC 4226 asks for at least 128 bits).
inline constexpr size_t kMinSecretBytes = 16;

// Decodes base32 (A-Z and 2-7, any case; "=" padding, spaces and hyphens ignored). Errors for any other
// character or for trailing bits that are not zero.
Result<std::string> Base32Decode(std::string_view text);
std::string Base32Encode(std::string_view bytes);  // without padding

// The step of a time: whole 30-second periods since 1970.
int64_t StepOf(SystemTime t);
// The code of one step with 6 or 8 digits (zero-padded).
std::string CodeForStep(std::string_view secret, int64_t step, int digits);
std::string CodeAt(std::string_view secret, SystemTime t, int digits = 6);

}  // namespace ambertide::pause
