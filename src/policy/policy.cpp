#include "policy/policy.h"

#include <openssl/evp.h>

#include <array>
#include <boost/json/value.hpp>
#include <memory>

#include "base/base64.h"
#include "base/json_read.h"
#include "base/json_writer.h"

namespace ambertide::policy {

namespace bj = boost::json;

namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kSignatureBytes = 64;

// Documents and envelopes are matched like the platform's other records: keys without regard to case,
// unknown keys skipped, null leaving a member at its default.
constexpr json::DecodeOptions kDecodeOptions{.fold_case = true, .allow_unknown = true};

using Setter = json::ObjectDecoder::Setter;

Setter OptionalBool(std::string_view key, std::optional<bool>* out) {
  return [out, k = std::string(key)](const bj::value& v) -> Status {
    if (!v.is_bool()) return std::unexpected(json::TypeError(v, k, "bool"));
    *out = v.get_bool();
    return Ok();
  };
}

// A member holding an object decoded by `decode` into a record that starts from its defaults.
template <class T, class F>
Setter OptionalObject(std::optional<T>* out, F decode) {
  return [out, decode](const bj::value& v) -> Status {
    T record{};
    if (auto st = decode(v, &record); !st) return st;
    *out = std::move(record);
    return Ok();
  };
}

Status DecodeToleratedApp(const bj::value& v, ToleratedApp* out) {
  json::ObjectDecoder d;
  d.String("key", &out->Key).String("name", &out->Name).StringList("hosts", &out->Hosts);
  return d.Decode(v, kDecodeOptions);
}

Status DecodeAppAccess(const bj::value& v, AppAccess* out) {
  json::ObjectDecoder d;
  d.StringList("blocked_hosts", &out->BlockedHosts)
      .Custom("tolerated", [out](const bj::value& list) -> Status {
        if (!list.is_array()) return std::unexpected(json::TypeError(list, "tolerated", "array"));
        std::vector<ToleratedApp> apps;
        for (const auto& item : list.get_array()) {
          ToleratedApp app;
          if (!item.is_null()) {
            if (auto st = DecodeToleratedApp(item, &app); !st) return st;
          }
          apps.push_back(std::move(app));
        }
        out->Tolerated = std::move(apps);
        return Ok();
      });
  return d.Decode(v, kDecodeOptions);
}

Status DecodeProxyCA(const bj::value& v, ProxyCA* out) {
  json::ObjectDecoder d;
  d.StringList("certificates", &out->Certificates).StringList("retired", &out->Retired);
  return d.Decode(v, kDecodeOptions);
}

Status DecodeCodingAgentHooks(const bj::value& v, CodingAgentHooks* out) {
  json::ObjectDecoder d;
  d.String("mode", &out->Mode).StringList("tools", &out->Tools);
  return d.Decode(v, kDecodeOptions);
}

Status DecodeNotifications(const bj::value& v, Notifications* out) {
  json::ObjectDecoder d;
  d.Bool("masked", &out->Masked).Bool("blocked", &out->Blocked);
  return d.Decode(v, kDecodeOptions);
}

}  // namespace

bool VerifyEd25519(const PublicKey& key, std::string_view message, std::string_view signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key.data()), key.size()),
      &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Pure Ed25519: the whole message, no pre-hash and no context.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::string_view RefusedReason(const Error& err) {
  static constexpr std::array<const ErrorId*, 6> kAll{&kRefusedNoKey,       &kRefusedUnsigned,
                                                      &kRefusedMalformed,   &kRefusedSignatureInvalid,
                                                      &kRefusedWrongDevice, &kRefusedReplayed};
  constexpr std::string_view kPrefix = "policy refused: ";
  for (const ErrorId* id : kAll) {
    if (Is(err, *id)) return id->text.substr(kPrefix.size());
  }
  return "";
}

Expected<Signed> DecodeSigned(std::string_view text, bool whole) {
  auto value = whole ? json::Parse(text) : json::ParseFirst(text);
  if (!value) return Fail(kRefusedMalformed);
  Signed s;
  json::ObjectDecoder d;
  d.String("policy", &s.Policy).String("signature", &s.Signature).String("version", &s.Version);
  if (!d.Decode(*value, kDecodeOptions)) return Fail(kRefusedMalformed);
  return s;
}

std::string EncodeSigned(const Signed& s) {
  json::Writer w;
  w.BeginObject();
  w.Key("policy").String(s.Policy);
  w.Key("signature").String(s.Signature);
  w.Key("version").String(s.Version);
  w.EndObject();
  return w.Take();
}

Expected<Document> DecodeDocument(std::string_view text) {
  auto value = json::Parse(text);
  if (!value) return std::unexpected(value.error());
  Document doc;
  json::ObjectDecoder d;
  d.Int("schema", &doc.Schema)
      .String("organization_id", &doc.OrganizationID)
      .String("device_id", &doc.DeviceID)
      .Int("revision", &doc.Revision)
      .String("forward_proxy", &doc.ForwardProxy)
      .StringList("hosts", &doc.Hosts)
      .String("fail_mode", &doc.FailMode)
      .Custom("notifications",
              [&doc](const bj::value& v) { return DecodeNotifications(v, &doc.Notifications); })
      .Bool("allow_pause", &doc.AllowPause)
      .StringList("trusted_networks", &doc.TrustedNetworks)
      .String("update_ring", &doc.UpdateRing)
      .Bool("developer_tools", &doc.DeveloperTools)
      .Custom("report_issue", OptionalBool("report_issue", &doc.ReportIssue))
      .String("support_contact", &doc.SupportContact)
      .Bool("require_sign_in", &doc.RequireSignIn)
      .String("trusted_network_action", &doc.TrustedNetworkAction)
      .Int("captive_portal_pause_minutes", &doc.CaptivePortalPauseMinutes)
      .Int("pause_minutes", &doc.PauseMinutes)
      .Custom("anti_tamper", OptionalBool("anti_tamper", &doc.AntiTamper))
      .String("language", &doc.Language)
      .String("org_display_name", &doc.OrgDisplayName)
      .String("help_url", &doc.HelpURL)
      .Custom("end_user_messages", OptionalObject(&doc.EndUserMessages, DecodeMessages))
      .Custom("app_access", OptionalObject(&doc.AppAccess, DecodeAppAccess))
      .Custom("proxy_ca", OptionalObject(&doc.ProxyCA, DecodeProxyCA))
      .Custom("coding_agent_hooks", OptionalObject(&doc.CodingAgentHooks, DecodeCodingAgentHooks))
      .Bool("clipboard_alerts", &doc.ClipboardAlerts);
  if (auto st = d.Decode(*value, kDecodeOptions); !st) return std::unexpected(st.error());
  return doc;
}

Expected<PublicKey> ParsePublicKey(std::string_view text) {
  auto raw = Base64Decode(text, kStdBase64);
  if (!raw || raw->size() != kKeyBytes) return Fail("policy_public_key: not a base64 Ed25519 public key");
  return *raw;
}

Expected<Document> Verify(const PublicKey& key, std::string_view policy, std::string_view signature,
                          std::string_view device_id, int64_t current_revision) {
  if (key.empty()) return Fail(kRefusedNoKey);
  if (signature.empty()) return Fail(kRefusedUnsigned);
  auto bytes = Base64Decode(policy, kStdBase64);
  if (!bytes) return Fail(kRefusedMalformed);
  auto sig = Base64Decode(signature, kStdBase64);
  if (!sig || sig->size() != kSignatureBytes) return Fail(kRefusedSignatureInvalid);
  if (!VerifyEd25519(key, *bytes, *sig)) return Fail(kRefusedSignatureInvalid);
  // Only signed bytes are ever decoded.
  auto doc = DecodeDocument(*bytes);
  if (!doc || doc->Schema <= 0 || doc->ForwardProxy.empty() || doc->Hosts.empty()) {
    return Fail(kRefusedMalformed);
  }
  if (!device_id.empty() && doc->DeviceID != device_id) return Fail(kRefusedWrongDevice);
  // An equal revision applies again: a re-served or cached policy is not a replay.
  if (doc->Revision < current_revision) return Fail(kRefusedReplayed);
  return std::move(*doc);
}

Expected<config::Config> Apply(const config::Config& base, const Document& doc) {
  config::Config c = base;
  c.Hosts = doc.Hosts;
  c.ForwardProxy = doc.ForwardProxy;
  c.DeveloperTools = doc.DeveloperTools;
  if (!doc.FailMode.empty()) c.FailMode = doc.FailMode;
  if (!c.Validate()) return Fail(kRefusedMalformed);
  return c;
}

}  // namespace ambertide::policy
