// What certutil.exe prints, as the CA trust code reads it: the output decoded from the console's bytes, the
// status line of a run, and the listing of the machine's root store with each entry's index and fingerprint.
#include "catrust/certutil.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ambertide;
  std::string text = catrust::DecodeOutput(fuzz::Text(data, size));
  (void)catrust::ParseOutcome(text);
  for (const auto& e : catrust::ParseStoreListing(text)) FUZZ_CHECK(e.fingerprint.size() <= text.size());
  (void)catrust::ParseStoreListing(fuzz::Text(data, size));
  return 0;
}
