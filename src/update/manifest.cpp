#include "update/manifest.h"

#include <boost/json/value.hpp>

#include "base/base64.h"
#include "base/json_read.h"
#include "base/strings.h"
#include "policy/policy.h"

namespace ambertide::update {

namespace bj = boost::json;

namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kSignatureBytes = 64;
constexpr json::DecodeOptions kOptions{.allow_unknown = true};

Status DecodeArtifact(const bj::value& v, std::string_view key, Artifact* out) {
  if (!v.is_object()) return std::unexpected(json::TypeError(v, key, "object"));
  json::ObjectDecoder d;
  d.String("url", &out->URL).String("sha256", &out->SHA256).Int("size", &out->Size);
  return d.Decode(v, kOptions);
}

}  // namespace

Result<PublicKey> ParsePublicKey(std::string_view text) {
  auto key = policy::ParsePublicKey(text);
  if (!key || key->size() != kKeyBytes) return Fail(kErrBadPublicKey);
  return *key;
}

Status Verify(const PublicKey& key, std::string_view manifest, std::string_view signature) {
  auto sig = Base64Decode(TrimSpace(signature), kStdBase64);
  if (key.size() != kKeyBytes || !sig || sig->size() != kSignatureBytes ||
      !policy::VerifyEd25519(key, manifest, *sig)) {
    return Fail(kErrSignature);
  }
  return Ok();
}

Result<Manifest> DecodeManifest(std::string_view text) {
  auto value = json::Parse(text);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::unexpected(json::TypeError(*value, "manifest", "object"));
  Manifest m;
  json::ObjectDecoder d;
  d.String("version", &m.Version).Custom("artifacts", [&m](const bj::value& v) -> Status {
    if (!v.is_object()) return std::unexpected(json::TypeError(v, "artifacts", "object"));
    for (const auto& member : v.get_object()) {
      Artifact a;
      std::string name(member.key());
      if (auto st = DecodeArtifact(member.value(), name, &a); !st) return st;
      m.Artifacts[name] = std::move(a);
    }
    return Ok();
  });
  if (auto st = d.Decode(*value, kOptions); !st) return std::unexpected(st.error());
  return m;
}

std::optional<Artifact> ArtifactFor(const Manifest& m, std::string_view platform) {
  auto it = m.Artifacts.find(platform);
  if (it == m.Artifacts.end()) return std::nullopt;
  return it->second;
}

Result<Offered> DecodeOffer(std::string_view body) {
  auto value = json::Parse(body);
  if (!value) return std::unexpected(value.error().Wrap("update offer"));
  if (!value->is_object()) {
    return std::unexpected(json::TypeError(*value, "offer", "object").Wrap("update offer"));
  }
  std::string manifest;
  Offered out;
  json::ObjectDecoder d;
  d.String("manifest", &manifest).String("signature", &out.Signature);
  if (auto st = d.Decode(*value, kOptions); !st) return std::unexpected(st.error().Wrap("update offer"));
  auto bytes = Base64Decode(manifest, kStdBase64);
  if (!bytes) return std::unexpected(bytes.error().Wrap("update offer: manifest"));
  out.Manifest = std::move(*bytes);
  return out;
}

}  // namespace ambertide::update
