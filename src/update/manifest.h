// Release manifests: the signed JSON record that names a release's version and its downloads per platform,
// the vendor's Ed25519 release key that signs it, and the platform's offer that carries a manifest made
// for this device. Everything here is decision on bytes; fetching lives in the updater.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ambertide::update {

inline constexpr ErrorId kErrBadPublicKey{"update: bad public key"};
inline constexpr ErrorId kErrSignature{"update: manifest signature does not verify"};

// Limits of what is read from the network.
inline constexpr size_t kMaxManifestBytes = 65536;
inline constexpr size_t kMaxSignatureBytes = 1024;
inline constexpr size_t kMaxOfferBytes = 256 * 1024;

struct Artifact {
  std::string URL;
  std::string SHA256;  // hexadecimal, compared without regard to case
  int64_t Size = 0;
  bool operator==(const Artifact&) const = default;
};

struct Manifest {
  std::string Version;
  std::map<std::string, Artifact, std::less<>> Artifacts;  // by platform name ("windows_amd64", ...)
};

// The raw 32-byte Ed25519 release key.
using PublicKey = std::string;

// Standard base64 of exactly 32 bytes, else kErrBadPublicKey.
Result<PublicKey> ParsePublicKey(std::string_view text);

// Succeeds only when the signature, with surrounding white space removed, is standard base64 of 64 bytes
// that verify (pure Ed25519) over the manifest's exact bytes; else kErrSignature.
Status Verify(const PublicKey& key, std::string_view manifest, std::string_view signature);

// Decodes a manifest's JSON: an object with "version" (string) and "artifacts" (object of objects with
// "url", "sha256" strings and "size" integer). Unknown members are skipped; a wrong type is an error.
Result<Manifest> DecodeManifest(std::string_view json);

// The artifact for a platform, when the manifest has one.
std::optional<Artifact> ArtifactFor(const Manifest& m, std::string_view platform);

// The platform's offer: the manifest's bytes and their signature.
struct Offered {
  std::string Manifest;
  std::string Signature;
};

// Decodes the body of a 200 offer answer ({"manifest": base64 of the manifest, "signature": ...}). Errors
// are "update offer: <cause>" for the JSON and "update offer: manifest: <cause>" for the base64.
Result<Offered> DecodeOffer(std::string_view body);

}  // namespace ambertide::update
