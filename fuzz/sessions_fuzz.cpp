// Fuzz target: the Linux sessions seam's readers of the machine root's "sessions.json" and of
// systemd-logind's session records.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/linux/sessions_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ambertide::platform::ParseSessionsFile(text);
  (void)ambertide::platform::ParseLogindSession("1", text);
  return 0;
}
