// The pause state file "pause.json": whatever it holds, reading it either fails or gives a state that
// writes back to the same times and flag, and a state built from it answers Active without trouble.
#include "fuzz_support.h"
#include "pause/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ambertide;
  auto f = pause::DecodePauseFile(fuzz::Text(data, size));
  if (!f) return 0;
  FUZZ_CHECK(pause::CodePoints(f->reason) <= pause::kMaxReason);
  auto again = pause::DecodePauseFile(pause::EncodePauseFile(*f));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->until == f->until);
  FUZZ_CHECK(again->remote_seen == f->remote_seen);
  FUZZ_CHECK(again->remote == f->remote);
  pause::pauseState state("/nonexistent/pause.json", *f);
  auto active = state.Active(*ParseRFC3339("2026-03-05T12:00:00Z"));
  FUZZ_CHECK(!active.active || active.until == f->until);
  return 0;
}
