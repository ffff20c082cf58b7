// Certificates made on the fly for tests of the certificate store, the organization CA operations and the
// CA rotation: CAs, leaves issued by them, expired ones and ones restricted to other usages, as DER and PEM.
// Header-only so that tests of the platform store can use it without linking this package.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ambertide::catrust::testing {

struct CertSpec {
  std::string cn = "Test CA";
  std::string basic_constraints = "critical,CA:TRUE";  // empty: no basic constraints extension
  std::string key_usage = "critical,keyCertSign,cRLSign";
  std::string ext_key_usage;  // e.g. "clientAuth"; empty: none
  long not_before_days = -1;  // validity relative to now
  long not_after_days = 365;
};

struct TestCert {
  std::string der;
  std::string pem;
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> x509;
};

inline std::shared_ptr<EVP_PKEY> NewTestKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) throw std::runtime_error("EVP_EC_gen");
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// A certificate made from the given CertSpec, self-signed when issuer is null.
inline TestCert MakeCert(const CertSpec& spec, const TestCert* issuer = nullptr) {
  TestCert out;
  out.key = NewTestKey();
  std::shared_ptr<X509> x(X509_new(), X509_free);
  X509_set_version(x.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  // Days and seconds apart: seconds alone overflow a 32-bit long (Windows) beyond 68 years.
  X509_time_adj_ex(X509_getm_notBefore(x.get()), static_cast<int>(spec.not_before_days), 0, nullptr);
  X509_time_adj_ex(X509_getm_notAfter(x.get()), static_cast<int>(spec.not_after_days), 0, nullptr);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Ambertide Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer->x509.get()) : name);
  X509_set_pubkey(x.get(), out.key.get());

  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer->x509.get() : x.get(), x.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    if (value.empty()) return;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) throw std::runtime_error("extension " + value);
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, spec.basic_constraints);
  add(NID_key_usage, spec.key_usage);
  add(NID_ext_key_usage, spec.ext_key_usage);
  add(NID_subject_key_identifier, "hash");
  if (issuer) add(NID_authority_key_identifier, "keyid:always");
  if (X509_sign(x.get(), issuer ? issuer->key.get() : out.key.get(), EVP_sha256()) <= 0) {
    throw std::runtime_error("X509_sign");
  }

  unsigned char* buf = nullptr;
  int n = i2d_X509(x.get(), &buf);
  out.der.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x.get());
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  out.pem.assign(data, static_cast<size_t>(len));
  BIO_free(bio);
  out.x509 = std::move(x);
  return out;
}

inline TestCert MakeCA(std::string cn) { return MakeCert({.cn = std::move(cn)}); }

// A server certificate issued by the CA.
inline TestCert MakeLeaf(const TestCert& ca, std::string cn = "host.test") {
  return MakeCert({.cn = std::move(cn),
                   .basic_constraints = "critical,CA:FALSE",
                   .key_usage = "critical,digitalSignature",
                   .ext_key_usage = "serverAuth"},
                  &ca);
}

// The store fingerprint of DER bytes, computed here independently of the code under test: SHA-1, 40
// upper-case hexadecimal digits.
inline std::string Sha1Upper(std::string_view der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(der.data(), der.size(), md, &len, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

}  // namespace ambertide::catrust::testing
