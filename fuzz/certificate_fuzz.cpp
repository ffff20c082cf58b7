// Certificates from outside: the organization CA in PEM (enrollment answer, policy CA rotation, files of the
// agent directory) and DER files of the trusted-roots folder. PEM blocks are found among other text, and a
// certificate that parses must give the same one when written as PEM and read again.
#include "catrust/certificate.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ambertide;
  std::string_view text = fuzz::Text(data, size);
  if (auto cert = catrust::ParseCertificate(text)) {
    auto again = catrust::ParsePemCertificates(cert->Pem());
    FUZZ_CHECK(again.size() == 1 && again[0] == *cert);
    FUZZ_CHECK(catrust::Sha1Hex(cert->der).size() == 40);
  }
  for (const auto& c : catrust::ParsePemCertificates(text)) FUZZ_CHECK(catrust::ParseCertificate(c.der));
  std::string_view rest = text;
  for (int i = 0; i < 16; ++i) {
    auto block = catrust::DecodePem(rest);
    if (!block) break;
    FUZZ_CHECK(block->rest.size() < rest.size());
    rest = block->rest;
  }
  return 0;
}
