// "proxy-state.json", the record of the proxy values the agent found before it changed them: a file that
// decodes must encode and decode again to the same record, since restoring the machine depends on it. Also
// the binary connection settings blob read from the registry, which must survive the same round trip.
#include "fuzz_support.h"
#include "sysproxy/connection_settings.h"
#include "sysproxy/wininet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ambertide;
  std::string_view text = fuzz::Text(data, size);
  if (auto st = sysproxy::DecodeState(text)) {
    auto again = sysproxy::DecodeState(sysproxy::EncodeState(*st));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->original == st->original);
  }
  if (auto cs = sysproxy::ParseConnectionSettings(text)) {
    auto again = sysproxy::ParseConnectionSettings(sysproxy::EncodeConnectionSettings(*cs));
    FUZZ_CHECK(again.has_value() && *again == *cs);
  }
  return 0;
}
