// The body of a forward-proxy refusal as the steering proxy reads it for an app-blocked notice: a JSON object
// whose "code" is "ai_app_blocked", with its display fields cleaned and cut to 100 characters.
#include <utf8proc.h>

#include "fuzz_support.h"
#include "proxy/decide.h"

namespace {

size_t Runes(std::string_view s) {
  size_t n = 0;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t k = utf8proc_iterate(p, left, &c);
    FUZZ_CHECK(k > 0);  // cleaned text is valid UTF-8
    p += k;
    left -= k;
    ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ambertide;
  std::string_view text = fuzz::Text(data, size);
  if (auto blocked = proxy::ParseAppBlocked(403, text)) {
    for (const std::string* f : {&blocked->App, &blocked->AppKey, &blocked->Alternative}) {
      FUZZ_CHECK(Runes(*f) <= 100);
      FUZZ_CHECK(!f->starts_with(' ') && !f->ends_with(' '));
    }
  }
  std::string cleaned = proxy::CleanField(text);
  FUZZ_CHECK(Runes(cleaned) <= 100);
  FUZZ_CHECK(proxy::CleanField(cleaned) == cleaned);
  return 0;
}
