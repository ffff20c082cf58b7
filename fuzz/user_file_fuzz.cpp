// "user.json" as the device-user store reads it at start: any bytes give either no user or one plain
// address (trimmed, at most 320 bytes, no control characters).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "deviceuser/deviceuser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string email = ambertide::deviceuser::DecodeUserFile(text);
  if (email.size() > ambertide::deviceuser::kMaxEmailBytes) std::abort();
  for (unsigned char c : email) {
    if (c < 0x20 || c == 0x7f) std::abort();
  }
  if (!email.empty() && (email.front() == ' ' || email.back() == ' ')) std::abort();
  return 0;
}
