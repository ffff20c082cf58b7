// The policy document behind a valid signature: the input is signed with a key made at start, so every input
// gets past the signature check into the document rules, the decoding of every block (messages, app access,
// CA rotation with its PEM certificates, coding-agent hooks) and the steering configuration built from it.
#include <openssl/evp.h>

#include <memory>

#include "base/base64.h"
#include "catrust/certificate.h"
#include "config/config.h"
#include "fuzz_support.h"
#include "policy/policy.h"

namespace {

using namespace ambertide;

struct Signer {
  Signer() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
    FUZZ_CHECK(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 && EVP_PKEY_keygen(ctx.get(), &key) == 1);
    unsigned char buf[32];
    size_t n = sizeof buf;
    FUZZ_CHECK(EVP_PKEY_get_raw_public_key(key, buf, &n) == 1);
    pub.assign(reinterpret_cast<const char*>(buf), n);
  }
  std::string Sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char sig[64];
    size_t n = sizeof sig;
    FUZZ_CHECK(EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key) == 1);
    FUZZ_CHECK(EVP_DigestSign(md.get(), sig, &n, reinterpret_cast<const unsigned char*>(message.data()),
                              message.size()) == 1);
    return std::string(reinterpret_cast<const char*>(sig), n);
  }
  EVP_PKEY* key = nullptr;
  policy::PublicKey pub;
};

const config::Config& Base() {
  static const config::Config* base = [] {
    auto* c = new config::Config();
    c->ForwardProxy = "https://fp.example:8443";
    c->Key = "at_fuzz";
    FUZZ_CHECK(c->Validate());
    return c;
  }();
  return *base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Signer signer;
  std::string_view document = fuzz::Text(data, size);
  (void)policy::DecodeDocument(document);
  auto doc =
      policy::Verify(signer.pub, Base64Encode(document), Base64Encode(signer.Sign(document)), "dev-1", 2);
  if (!doc) {
    FUZZ_CHECK(!policy::RefusedReason(doc.error()).empty());
    return 0;
  }
  FUZZ_CHECK(doc->Revision >= 2);
  if (doc->ProxyCA) {
    for (const auto& pem : doc->ProxyCA->Certificates) (void)catrust::ParsePemCertificates(pem);
  }
  auto applied = policy::Apply(Base(), *doc);
  if (applied) FUZZ_CHECK(applied->ForwardProxy == doc->ForwardProxy);
  return 0;
}
