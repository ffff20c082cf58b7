// Fuzz target: what crosses between the agent and the coding-hooks-apply child (its input and its answer)
// and the installer's state file "coding-hooks.json"; whatever decodes must encode and decode the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "codinghooks/child.h"
#include "codinghooks/keeper.h"

namespace ch = ambertide::codinghooks;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto in = ch::DecodeChildIn(text)) {
    auto back = ch::DecodeChildIn(ch::EncodeChildIn(*in));
    if (!back || back->home != in->home || back->spec.Tools != in->spec.Tools) __builtin_trap();
  }
  if (auto results = ch::DecodeResults(text)) {
    auto back = ch::DecodeResults(ch::EncodeResults(*results));
    if (!back || *back != *results) __builtin_trap();
  }
  if (auto state = ch::DecodeState(text)) {
    auto back = ch::DecodeState(ch::EncodeState(*state));
    if (!back || *back != *state) __builtin_trap();
  }
  return 0;
}
