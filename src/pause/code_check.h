// The pause-code check: IT support reads the user a short-lived code that the platform computes for this
// one device (a 6- or 8-digit time-based one-time code from the device's pause secret, which the platform
// handed over at enrollment and the agent keeps owner-only in "pause-secret"). A code is good for the
// current 30-second step and one step either side, and only once; repeated wrong codes lock the check.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace ambertide::pause {

inline constexpr std::string_view kSecretFile = "pause-secret";

// A wrong code (answered invalid_code).
inline constexpr ErrorId kErrInvalidCode{"pause: the pause code is not valid"};
// Too many wrong codes lately (answered locked).
inline constexpr ErrorId kErrLocked{"pause: too many wrong pause codes, try again later"};
// The device holds no pause secret, so no code can be right (answered not_managed).
inline constexpr ErrorId kErrNoCode{"pause: this device has no pause code"};

struct LockoutRules {
  int max_failures = 5;  // wrong codes within window that lock the check
  std::chrono::minutes window{15};
  std::chrono::minutes lock{15};
};

// Reads the device's pause secret (its base32 text, trimmed) from the agent directory: nullopt when there
// is none; an error when the file cannot be read or does not hold a usable secret.
Result<std::optional<std::string>> ReadPauseSecret(const std::filesystem::path& dir);
// Whether text is a usable secret: base32 of at least kMinSecretBytes bytes.
bool ValidSecretText(std::string_view text);

class CodeCheck {
 public:
  explicit CodeCheck(std::filesystem::path dir, LockoutRules rules = {})
      : dir_(std::move(dir)), rules_(rules) {}

  // Ok for a right code. Errors: kErrLocked (without looking at the code), kErrNoCode, kErrInvalidCode,
  // and "pause: pause secret: <cause>" when the secret cannot be read (answered unavailable). Spaces and
  // hyphens in the code are ignored ("123 456").
  Status Verify(std::string_view code, SystemTime now);

 private:
  std::filesystem::path dir_;
  LockoutRules rules_;
  std::mutex mu_;
  std::deque<SystemTime> failures_;
  SystemTime locked_until_{};
  std::optional<int64_t> last_step_;  // the step of the last accepted code: it is not accepted again
};

}  // namespace ambertide::pause
