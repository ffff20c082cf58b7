// Test helpers for the update package: a release signer (a fresh Ed25519 key per test) and manifests
// built from a version and artifacts.
#pragma once

#include <openssl/evp.h>

#include <map>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/json_writer.h"
#include "policy/test_support.h"
#include "update/manifest.h"

namespace ambertide::update::testing {

inline std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

inline Artifact ArtifactOf(std::string url, std::string_view content) {
  return Artifact{std::move(url), Sha256Hex(content), static_cast<int64_t>(content.size())};
}

inline std::string ManifestJson(std::string_view version, const std::map<std::string, Artifact>& artifacts) {
  json::Writer w;
  w.BeginObject().Key("version").String(version).Key("artifacts").BeginObject();
  for (const auto& [name, a] : artifacts) {
    w.Key(name).BeginObject().Key("url").String(a.URL).Key("sha256").String(a.SHA256).Key("size").Int(a.Size);
    w.EndObject();
  }
  w.EndObject().EndObject();
  return w.Take();
}

class ReleaseSigner {
 public:
  PublicKey Key() const { return signer_.Public(); }
  std::string KeyBase64() const { return signer_.PublicBase64(); }
  // Standard base64 of the signature, as the ".sig" file holds it.
  std::string Signature(std::string_view manifest) const { return Base64Encode(signer_.Sign(manifest)); }

 private:
  policy::TestSigner signer_;
};

}  // namespace ambertide::update::testing
