// The device's pause secret as the file "pause-secret" and the platform's enrollment answer give it: base32
// that decodes survives a round trip, and codes come out of any secret with exactly 6 or 8 digits.
#include "fuzz_support.h"
#include "pause/code_check.h"
#include "pause/totp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ambertide;
  std::string_view text = fuzz::Text(data, size);
  auto bytes = pause::Base32Decode(text);
  if (!bytes) return 0;
  auto back = pause::Base32Decode(pause::Base32Encode(*bytes));
  FUZZ_CHECK(back.has_value() && *back == *bytes);
  FUZZ_CHECK(pause::ValidSecretText(text) == (bytes->size() >= pause::kMinSecretBytes));
  int64_t step = size > 0 ? static_cast<int64_t>(data[0]) * 1000003 : 0;
  std::string six = pause::CodeForStep(*bytes, step, 6);
  std::string eight = pause::CodeForStep(*bytes, step, 8);
  FUZZ_CHECK(six.size() == 6 && eight.size() == 8);
  FUZZ_CHECK(six.find_first_not_of("0123456789") == std::string::npos);
  return 0;
}
