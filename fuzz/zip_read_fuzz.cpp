// The bounded zip reader that tests and tools use to look inside an uploaded bundle: any bytes either fail
// or give entries within the size bound.
#include "diag/zip.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ambertide;
  constexpr size_t kBound = 1 << 20;
  auto entries = diag::ReadZip(fuzz::Text(data, size), kBound);
  if (!entries) return 0;
  size_t total = 0;
  for (const auto& e : *entries) total += e.data.size();
  FUZZ_CHECK(total <= kBound);
  return 0;
}
