// The signed policy envelope as the platform answers it and as "policy.json" holds it: decoded whole (the
// file) and up to its first value (the answer), written again and read back unchanged, and checked against
// a key that did not sign it (every outcome must be one of the refusals).
#include "fuzz_support.h"
#include "policy/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ambertide;
  std::string_view text = fuzz::Text(data, size);
  static const policy::PublicKey kKey(32, '\x07');
  for (bool whole : {true, false}) {
    auto s = policy::DecodeSigned(text, whole);
    if (!s) {
      FUZZ_CHECK(!policy::RefusedReason(s.error()).empty());
      continue;
    }
    auto again = policy::DecodeSigned(policy::EncodeSigned(*s), true);
    FUZZ_CHECK(again.has_value() && *again == *s);
    auto doc = policy::Verify(kKey, s->Policy, s->Signature, "dev-1", 0);
    if (!doc) FUZZ_CHECK(!policy::RefusedReason(doc.error()).empty());
  }
  (void)policy::ParsePublicKey(text);
  return 0;
}
