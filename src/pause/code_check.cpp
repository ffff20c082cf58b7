#include "pause/code_check.h"

#include <openssl/crypto.h>

#include <system_error>

#include "base/strings.h"
#include "pause/totp.h"
#include "platform/atomic_file.h"

namespace ambertide::pause {

namespace fs = std::filesystem;

bool ValidSecretText(std::string_view text) {
  auto bytes = Base32Decode(text);
  return bytes && bytes->size() >= kMinSecretBytes;
}

Result<std::optional<std::string>> ReadPauseSecret(const fs::path& dir) {
  fs::path path = dir / kSecretFile;
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (ec) return Fail("pause: pause secret: " + ec.message());
    return std::optional<std::string>();
  }
  auto text = platform::ReadFile(path);
  if (!text) return std::unexpected(text.error().Wrap("pause: pause secret"));
  std::string secret(TrimSpace(*text));
  if (!ValidSecretText(secret)) return Fail("pause: pause secret: not a base32 secret of 16 bytes or more");
  return std::optional<std::string>(std::move(secret));
}

Status CodeCheck::Verify(std::string_view code, SystemTime now) {
  std::lock_guard lock(mu_);
  if (now < locked_until_) return Fail(kErrLocked);

  auto secret_text = ReadPauseSecret(dir_);
  if (!secret_text) return std::unexpected(secret_text.error());
  if (!*secret_text) return Fail(kErrNoCode);
  auto secret = Base32Decode(**secret_text);
  if (!secret) return Fail("pause: pause secret: " + secret.error().text());

  std::string digits;
  bool well_formed = true;
  for (char c : code) {
    if (c == ' ' || c == '-') continue;
    if (c < '0' || c > '9') well_formed = false;
    digits += c;
  }
  well_formed = well_formed && (digits.size() == 6 || digits.size() == 8);
  if (well_formed) {
    int64_t step = StepOf(now);
    for (int64_t s = step - 1; s <= step + 1; ++s) {
      if (last_step_ && s <= *last_step_) continue;
      std::string want = CodeForStep(*secret, s, static_cast<int>(digits.size()));
      if (CRYPTO_memcmp(want.data(), digits.data(), want.size()) == 0) {
        last_step_ = s;
        failures_.clear();
        return Ok();
      }
    }
  }

  while (!failures_.empty() && failures_.front() <= now - rules_.window) failures_.pop_front();
  failures_.push_back(now);
  if (static_cast<int>(failures_.size()) >= rules_.max_failures) {
    failures_.clear();
    locked_until_ = now + rules_.lock;
    return Fail(kErrLocked);
  }
  return Fail(kErrInvalidCode);
}

}  // namespace ambertide::pause
