// The platform's answers to an enrollment: the accepted answer (device id, key, uninstall secret and the
// device configuration with its CA certificate), and the refusals with their code and title. The first byte
// chooses the status, the rest is the body.
#include "catrust/certificate.h"
#include "enroll/enroll.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ambertide;
  if (size == 0) return 0;
  static const int kStatuses[] = {201, 400, 401, 403, 404, 409, 429, 500, 502, 503};
  int status = kStatuses[data[0] % std::size(kStatuses)];
  std::string_view body = fuzz::Text(data + 1, size - 1);

  if (auto r = enroll::DecodeResult(body)) {
    FUZZ_CHECK(!r->Key.empty());
    FUZZ_CHECK(!r->Config.ForwardProxy.empty());
    if (r->Config.CACertificatePEM) (void)catrust::ParsePemCertificates(*r->Config.CACertificatePEM);
  }
  enroll::PlatformError e = enroll::DecodePlatformError(status, body);
  FUZZ_CHECK(e.Status == status);
  FUZZ_CHECK(!e.Text().empty());
  return 0;
}
