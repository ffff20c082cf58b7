// The machine's trusted root certificates: adding and deleting roots, listing them, and asking whether a
// certificate chains to one of them for server authentication. The organization CA is trusted and untrusted
// through this interface, and the status, heartbeat and developer-tools bundle read it. On Windows it is the
// local machine's "Root" store, changed with certutil.exe and checked with the system chain engine; elsewhere
// a directory of DER files in the machine root stands in for it, checked with OpenSSL.
//
// Stand-in layout: <machine root>/trusted-roots/ (see machine_root.h)
//   - one file per trusted root, named by the certificate's SHA-1 fingerprint in upper-case hexadecimal with
//     ".der" appended (for example 5F3A...09C1.der), holding the certificate's DER bytes, mode 0644;
//   - an administrator or a test may seed a root by copying a DER file there (for example the output of
//     `openssl x509 -outform der`); every file whose name ends in ".der" counts, whatever the rest of its
//     name; names that begin with "." (temporary files of an update in progress) are skipped;
//   - a file that does not hold exactly one DER certificate is not a root: it is skipped by every call and
//     left alone (Delete never removes it, Add replaces it only when it has the name Add writes);
//   - a missing directory is an empty store; Add creates it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ambertide::platform {

inline constexpr std::string_view kTrustedRootsDir = "trusted-roots";

// Delete found no certificate with the fingerprint.
inline constexpr ErrorId kErrCertNotFound{"certificate not found in the trusted roots"};

struct RootCert {
  std::string fingerprint;  // SHA-1 of the DER bytes, 40 upper-case hexadecimal digits
  std::string subject;      // distinguished name, most specific first: "CN=Example Root, O=Example, C=US"
  std::string der;          // the certificate's DER bytes
};

// Safe for concurrent use from several threads and processes.
class CertStore {
 public:
  virtual ~CertStore() = default;

  // Adds every certificate of the file (DER, or PEM with one or more "CERTIFICATE" blocks) to the trusted
  // roots. A certificate that is already there is replaced, so adding twice is the same as adding once. A
  // file without a certificate is an error.
  virtual Status AddFile(const std::filesystem::path& file) = 0;

  // Deletes the certificate with the SHA-1 fingerprint (hexadecimal in any case, spaces between the digits
  // allowed, as certutil prints them). kErrCertNotFound when no trusted root has that fingerprint.
  virtual Status Delete(std::string_view sha1) = 0;

  // The trusted roots, each once (ordered by fingerprint in the stand-in, in store order on Windows).
  virtual Result<std::vector<RootCert>> List() const = 0;

  // Whether the certificate (DER) chains to a trusted root for server authentication at the current time,
  // with no intermediates supplied: a certificate issued by a trusted root, or a trusted root itself. Every
  // certificate of the chain must be within its validity, issuers must be CAs, and a certificate that
  // restricts its extended key usage must allow server authentication. false means not trusted (unknown
  // issuer, expired, wrong usage, bad signature); an error means there is no answer (the store cannot be
  // read, the bytes are not a certificate).
  virtual Result<bool> VerifyServerAuth(std::string_view der) const = 0;
};

// The machine's trusted roots: the system store on Windows, the stand-in under MachineRoot() elsewhere.
std::unique_ptr<CertStore> OpenCertStore();
// The stand-in store under the given machine root: what OpenCertStore uses off Windows, and on every
// platform what tests use (each gives it a temporary root).
std::unique_ptr<CertStore> OpenDirCertStore(const std::filesystem::path& machine_root);

}  // namespace ambertide::platform
