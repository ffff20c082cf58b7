// The platform's answers to a warning fetch and acknowledgement, through the warn client: the first byte
// chooses the status (200, 404, 409 or another), the rest is the body. A 200 either decodes into a warning
// about the one asked for, with its texts cleaned, or fails as unreadable; never as the user's input error.
// Other statuses carry a refusal code that is empty or one plain word.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/strings.h"
#include "net/testing/fake_http_client.h"
#include "notice/messages.h"
#include "warn/client.h"

#define WARN_FUZZ_CHECK(cond)                                                            \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ambertide;
  if (size == 0) return 0;
  static const int kStatuses[] = {200, 404, 409, 500};
  int status = kStatuses[data[0] % std::size(kStatuses)];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  constexpr std::string_view kID = "0f8fad5b-d9cb-469f-a165-70867728950e";

  std::string code = warn::RefusalCode(body);
  WARN_FUZZ_CHECK(code.size() <= 64 && notice::plain(code, 64) == code);

  net::testing::FakeHttpClient http;
  http.Answer(status, body);
  warn::Error refused;
  auto w = warn::Get(Ctx::Background(), http, "https://platform.example", "at_fuzz", kID, &refused);
  if (w) {
    WARN_FUZZ_CHECK(status == 200);
    WARN_FUZZ_CHECK(EqualFoldAscii(w->warn_id, kID));
    WARN_FUZZ_CHECK(notice::plain(w->app, 100) == w->app);
    WARN_FUZZ_CHECK(w->categories.size() <= 32);
  } else {
    WARN_FUZZ_CHECK(!Is(w.error(), warn::ErrInvalidAnswer));
    if (status != 200) WARN_FUZZ_CHECK(refused.Status == status && refused.Code == code);
  }

  http.Answer(status, body);
  auto a = warn::Answer(Ctx::Background(), http, "https://platform.example", "at_fuzz", kID, "send", "why");
  if (a) WARN_FUZZ_CHECK(status == 200 && EqualFoldAscii(a->warn_id, kID));
  if (!a) WARN_FUZZ_CHECK(!Is(a.error(), warn::ErrInvalidAnswer));
  return 0;
}
