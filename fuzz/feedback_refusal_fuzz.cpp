// The platform's answer to detection feedback, through the feedback client: the first byte chooses the
// status (201, 404, 400 or another), the rest is the body. Only 201 is success; every refusal carries the
// status and a code that is empty or one plain word, read from a body of any shape.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "feedback/feedback.h"
#include "net/testing/fake_http_client.h"
#include "notice/messages.h"

#define FEEDBACK_FUZZ_CHECK(cond)                                                        \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ambertide;
  if (size == 0) return 0;
  static const int kStatuses[] = {201, 404, 400, 200};
  int status = kStatuses[data[0] % std::size(kStatuses)];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  net::testing::FakeHttpClient http;
  http.Answer(status, body);
  feedback::Error refused;
  Status sent =
      feedback::Send(Ctx::Background(), http, "https://platform.example", "at_fuzz",
                     "0f8fad5b-d9cb-469f-a165-70867728950e", "email.v1", "ChatGPT", "fuzz", &refused);
  FEEDBACK_FUZZ_CHECK(sent.has_value() == (status == 201));
  if (!sent) {
    FEEDBACK_FUZZ_CHECK(Is(sent.error(), feedback::kErrPlatform));
    FEEDBACK_FUZZ_CHECK(refused.Status == status);
    FEEDBACK_FUZZ_CHECK(refused.Code.size() <= 64 && notice::plain(refused.Code, 64) == refused.Code);
  }
  return 0;
}
