// The diagnostics scrubber, the boundary between whatever the agent's log held and what leaves the device:
// after it, no listed secret, no device-key-like token and no URL path or query is left. The input's first
// line is a secret to list, the rest the text.
#include <re2/re2.h>

#include "diag/scrubber.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ambertide;
  std::string_view in = fuzz::Text(data, size);
  size_t nl = in.find('\n');
  std::string secret(in.substr(0, nl == std::string_view::npos ? 0 : nl));
  std::string_view text = nl == std::string_view::npos ? in : in.substr(nl + 1);
  diag::Scrubber scrubber({secret});
  std::string out = scrubber.Scrub(text);

  static const RE2 key(R"(\bat_[A-Za-z0-9_-]{8,})");
  FUZZ_CHECK(!RE2::PartialMatch(out, key));
  static const RE2 url_with_path(R"((?i)\b(?:https?|wss?)://[^/\s"'<>?#]+[/?#])");
  FUZZ_CHECK(!RE2::PartialMatch(out, url_with_path));
  // A listed secret of plain word characters never survives (one that spells "redacted" could be formed
  // by the replacement text itself).
  static const RE2 word(R"([A-Za-z0-9_]{8,})");
  if (RE2::FullMatch(secret, word) && secret.find("redacted") == std::string::npos) {
    FUZZ_CHECK(out.find(secret) == std::string::npos);
  }
  return 0;
}
