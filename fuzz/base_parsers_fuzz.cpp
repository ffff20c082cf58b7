// The shared readers every platform answer and state file goes through: JSON (whole and first value), both
// base64 forms (what decodes must encode back to text that decodes the same), and RFC 3339 times (a time that
// parses must format and parse again to the same instant), and IP literals (what parses must be written back
// in a form that parses to the same address).
#include "base/base64.h"
#include "base/ip_literal.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/time.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ambertide;
  std::string_view text = fuzz::Text(data, size);

  if (auto v = json::Parse(text)) {
    auto again = json::Parse(json::Write(*v));
    FUZZ_CHECK(again.has_value());
  }
  (void)json::ParseFirst(text);

  for (Base64Encoding enc : {kStdBase64, kRawUrlBase64}) {
    if (auto bytes = Base64Decode(text, enc)) {
      auto again = Base64Decode(Base64Encode(*bytes, enc), enc);
      FUZZ_CHECK(again.has_value() && *again == *bytes);
    }
  }

  if (auto t = ParseRFC3339(text)) {
    auto again = ParseRFC3339(FormatRFC3339Nano(*t));
    FUZZ_CHECK(again.has_value() && *again == *t);
  }
  if (auto ip = ParseIpLiteral(text)) {
    auto again = ParseIpLiteral(ip->to_string());
    FUZZ_CHECK(again.has_value() && *again == *ip);
  }
  return 0;
}
