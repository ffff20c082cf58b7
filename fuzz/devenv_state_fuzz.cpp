// Fuzz target: the developer-tools environment's saved previous values ("devenv-state.json") and the CA
// bundle builder's PEM reading.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "devenv/bundle.h"
#include "devenv/machine_env.h"

namespace de = ambertide::devenv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto saved = de::DecodeSaved(text)) {
    auto back = de::DecodeSaved(de::EncodeSaved(*saved));
    if (!back || *back != *saved) __builtin_trap();
  }
  std::string bundle = de::BuildBundle(text, text);
  // A bundle holds only whole certificate blocks: building it again changes nothing.
  if (de::BuildBundle(bundle, "") != bundle) __builtin_trap();
  return 0;
}
