// The platform's answers to a support report's creation (id, reference, whether it wants the bundle,
// support contact) and the refusal bodies whose "code" becomes the report's refusal; the diagnostics
// request identifiers that name an upload path.
#include "fuzz_support.h"
#include "remotediag/uploader.h"
#include "report/outbox.h"
#include "report/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ambertide;
  std::string_view body = fuzz::Text(data, size);
  if (auto c = report::DecodeCreated(body)) {
    // The identifier goes into a URL path, escaped.
    std::string segment = report::EscapePathSegment(c->id);
    FUZZ_CHECK(segment.find('/') == std::string::npos && segment.find('?') == std::string::npos);
  }
  (void)report::RefusalCode(body);
  if (remotediag::ValidRequestId(body)) {
    FUZZ_CHECK(body.size() == 36 && body.find('/') == std::string_view::npos);
  }
  return 0;
}
