#include "platform/system_roots.h"

#include <openssl/x509.h>

#include <system_error>

#include "base/base64.h"
#include "platform/atomic_file.h"
#include "platform/cert_store.h"
#include "platform/machine_root.h"

namespace ambertide::platform {

namespace {

std::string DerToPem(std::string_view der) {
  std::string b64 = Base64Encode(der);
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out.append(b64.substr(i, 64)).append("\n");
  out += "-----END CERTIFICATE-----\n";
  return out;
}

}  // namespace

Result<std::string> SystemRootsPem() {
  std::string out;
  // The distribution's bundle, by its compiled-in name (not SSL_CERT_FILE, which may name our own bundle).
  std::filesystem::path bundle = X509_get_default_cert_file();
  std::error_code ec;
  if (std::filesystem::is_regular_file(bundle, ec)) {
    auto text = ReadFile(bundle);
    if (!text) return std::unexpected(text.error());
    out = std::move(*text);
    if (!out.empty() && out.back() != '\n') out += '\n';
  }
  auto roots = OpenDirCertStore(MachineRoot())->List();
  if (!roots) return std::unexpected(roots.error());
  for (const auto& r : *roots) out += DerToPem(r.der);
  return out;
}

}  // namespace ambertide::platform
