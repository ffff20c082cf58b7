// A support report's file in the outbox ("reports/<client id>.json"): a record that reads has a client
// identifier that can only name a file inside the folder, and writes back to the same record.
#include "fuzz_support.h"
#include "report/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ambertide;
  auto r = report::DecodeReport(fuzz::Text(data, size));
  if (!r) return 0;
  FUZZ_CHECK(report::ValidClientId(r->client_id));
  FUZZ_CHECK(r->client_id.find('/') == std::string::npos && r->client_id.find('.') == std::string::npos);
  auto again = report::DecodeReport(report::EncodeReport(*r));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->client_id == r->client_id);
  FUZZ_CHECK(again->created_at == r->created_at);
  FUZZ_CHECK(again->sent == r->sent && again->has_bundle == r->has_bundle);
  FUZZ_CHECK(again->Pending() == r->Pending());
  (void)report::CreationRequest(*r);
  return 0;
}
