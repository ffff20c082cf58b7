// The trusted roots stand-in: a directory of DER files checked with OpenSSL (layout in
// platform/cert_store.h).
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <system_error>

#include "base/hex.h"
#include "platform/atomic_file.h"
#include "platform/cert_store.h"

namespace ambertide::platform {

namespace fs = std::filesystem;

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// One certificate from DER bytes that hold nothing else.
X509Ptr ParseDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!x || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return nullptr;
  return x;
}

std::string ToDer(X509* x) {
  unsigned char* buf = nullptr;
  int n = i2d_X509(x, &buf);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

std::string Sha1Hex(std::string_view der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), md, &len, EVP_sha1(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len), HexCase::kUpper);
}

std::string Subject(X509* x) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  constexpr unsigned long kFlags =
      XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_DN_REV | XN_FLAG_FN_SN | (ASN1_STRFLGS_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(x), 0, kFlags);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The certificates of a file's bytes: PEM "CERTIFICATE" blocks when the text has any, else one DER
// certificate.
std::vector<X509Ptr> ParseFileCerts(std::string_view data) {
  std::vector<X509Ptr> out;
  if (data.find("-----BEGIN") != std::string_view::npos) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
  } else if (X509Ptr x = ParseDer(data)) {
    out.push_back(std::move(x));
  }
  ERR_clear_error();
  return out;
}

// Normalizes a fingerprint as certutil accepts it: spaces dropped, upper case; empty when it is not 40
// hexadecimal digits.
std::string NormalizeSha1(std::string_view sha1) {
  std::string out;
  for (char c : sha1) {
    if (c == ' ') continue;
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return {};
    out += c;
  }
  return out.size() == 40 ? out : std::string();
}

struct StoredRoot {
  fs::path file;
  RootCert cert;
  X509Ptr x509;
};

class DirCertStore : public CertStore {
 public:
  explicit DirCertStore(fs::path root) : dir_(std::move(root) / kTrustedRootsDir) {}

  Status AddFile(const fs::path& file) override {
    auto data = ReadFile(file);
    if (!data) return Fail(data.error().Wrap("trusted roots: add"));
    std::vector<X509Ptr> certs = ParseFileCerts(*data);
    if (certs.empty()) return Fail("trusted roots: add " + file.string() + ": no certificate in the file");
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec) return Fail("trusted roots: create " + dir_.string() + ": " + ec.message());
    for (const X509Ptr& x : certs) {
      std::string der = ToDer(x.get());
      if (der.empty())
        return Fail("trusted roots: add " + file.string() + ": the certificate cannot be encoded");
      auto st = WriteFileAtomic(dir_ / (Sha1Hex(der) + ".der"), der, TempName::kHiddenRandom, kWorldReadable);
      if (!st) return Fail(st.error().Wrap("trusted roots: add"));
    }
    return Ok();
  }

  Status Delete(std::string_view sha1) override {
    std::string want = NormalizeSha1(sha1);
    if (want.empty()) return Fail("trusted roots: delete: invalid SHA-1 fingerprint " + std::string(sha1));
    auto roots = Read();
    if (!roots) return Fail(roots.error());
    bool found = false;
    for (const StoredRoot& r : *roots) {
      if (r.cert.fingerprint != want) continue;
      std::error_code ec;
      // Another process may have deleted it meanwhile; that is the same outcome.
      if (!fs::remove(r.file, ec) && ec) {
        return Fail("trusted roots: delete " + r.file.string() + ": " + ec.message());
      }
      found = true;
    }
    if (!found) return Fail(kErrCertNotFound);
    return Ok();
  }

  Result<std::vector<RootCert>> List() const override {
    auto roots = Read();
    if (!roots) return std::unexpected(roots.error());
    std::vector<RootCert> out;
    for (StoredRoot& r : *roots) {
      if (!out.empty() && out.back().fingerprint == r.cert.fingerprint) continue;
      out.push_back(std::move(r.cert));
    }
    return out;
  }

  Result<bool> VerifyServerAuth(std::string_view der) const override {
    X509Ptr target = ParseDer(der);
    if (!target) return Fail("trusted roots: verify: not a DER certificate");
    auto roots = Read();
    if (!roots) return std::unexpected(roots.error());

    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    for (const StoredRoot& r : *roots) X509_STORE_add_cert(store.get(), r.x509.get());  // duplicates are fine
    ERR_clear_error();
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!store || !ctx || X509_STORE_CTX_init(ctx.get(), store.get(), target.get(), nullptr) != 1) {
      ERR_clear_error();
      return Fail("trusted roots: verify: out of memory");
    }
    // No purpose is set: OpenSSL's server purpose would also apply leaf key-usage rules to a CA checked as
    // itself, which the Windows chain engine does not. Its usage check covers extended key usage only, and
    // that is checked below over the whole chain, as the chain engine intersects the usages of the chain.
    int ok = X509_verify_cert(ctx.get());
    ERR_clear_error();
    if (ok != 1) return false;
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      X509* x = sk_X509_value(chain, i);
      if (!(X509_get_extension_flags(x) & EXFLAG_XKUSAGE)) continue;
      if (!(X509_get_extended_key_usage(x) & (XKU_SSL_SERVER | XKU_ANYEKU))) return false;
    }
    return true;
  }

 private:
  // Every valid root file, ordered by fingerprint then file name.
  Result<std::vector<StoredRoot>> Read() const {
    std::vector<StoredRoot> out;
    std::error_code ec;
    fs::directory_iterator it(dir_, ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory) return out;
      return Fail("trusted roots: read " + dir_.string() + ": " + ec.message());
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& p = it->path();
      std::string name = p.filename().string();
      if (name.starts_with(".") || !name.ends_with(".der")) continue;
      std::error_code fec;
      if (!it->is_regular_file(fec)) continue;
      auto data = ReadFile(p);
      if (!data) continue;  // deleted meanwhile, or unreadable: not a root
      X509Ptr x = ParseDer(*data);
      if (!x) continue;
      out.push_back(
          StoredRoot{.file = p,
                     .cert = {.fingerprint = Sha1Hex(*data), .subject = Subject(x.get()), .der = *data},
                     .x509 = std::move(x)});
    }
    if (ec) return Fail("trusted roots: read " + dir_.string() + ": " + ec.message());
    std::sort(out.begin(), out.end(), [](const StoredRoot& a, const StoredRoot& b) {
      if (a.cert.fingerprint != b.cert.fingerprint) return a.cert.fingerprint < b.cert.fingerprint;
      return a.file < b.file;
    });
    return out;
  }

  fs::path dir_;
};

}  // namespace

std::unique_ptr<CertStore> OpenDirCertStore(const fs::path& machine_root) {
  return std::make_unique<DirCertStore>(machine_root);
}

}  // namespace ambertide::platform
