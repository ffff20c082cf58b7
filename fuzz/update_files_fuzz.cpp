// The updater's own files as read at start-up: "update-pending.json" and "update-failed.json" either
// decode or fail, and what decodes writes back to the same record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "update/files.h"

#define UPDATE_FUZZ_CHECK(cond)                                                          \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ambertide::update;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto p = DecodePending(text)) {
    auto back = DecodePending(EncodePending(*p));
    UPDATE_FUZZ_CHECK(back && *back == *p);
  }
  if (auto f = DecodeFailed(text)) {
    auto back = DecodeFailed(EncodeFailed(*f));
    UPDATE_FUZZ_CHECK(back && *back == *f);
  }
  return 0;
}
