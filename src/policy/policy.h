// The organization's signed policy: the envelope the platform serves, the document inside it, and the
// checks that decide whether a document may take effect (Ed25519 signature with the key received at
// enrollment, no replay of older revisions, no document meant for another device), plus the steering
// configuration a document yields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "policy/messages.h"

namespace ambertide::policy {

template <class T>
using Expected = ::ambertide::Result<T>;

// Every refusal carries one of these reason codes; the text is "policy refused: <reason>".
inline constexpr ErrorId kRefusedNoKey{"policy refused: no_key"};
inline constexpr ErrorId kRefusedUnsigned{"policy refused: unsigned"};
inline constexpr ErrorId kRefusedMalformed{"policy refused: malformed"};
inline constexpr ErrorId kRefusedSignatureInvalid{"policy refused: signature_invalid"};
inline constexpr ErrorId kRefusedWrongDevice{"policy refused: wrong_device"};
inline constexpr ErrorId kRefusedReplayed{"policy refused: replayed"};

// The reason code of a refusal ("no_key", ..., "replayed"), or empty when err is not a refusal.
std::string_view RefusedReason(const Error& err);

inline constexpr std::string_view kPolicyFile = "policy.json";

// The envelope: the body of a 200 answer and the content of "policy.json".
struct Signed {
  std::string Policy;     // standard base64 of the document's JSON bytes
  std::string Signature;  // standard base64 of the 64-byte Ed25519 signature over those bytes
  std::string Version;    // opaque tag, not covered by the signature
  bool operator==(const Signed&) const = default;
};

// Decodes an envelope; anything but an object of strings is a kRefusedMalformed. `whole` refuses data
// after the object (files); answers are read up to their first value.
Expected<Signed> DecodeSigned(std::string_view text, bool whole);
// Compact, members in the order "policy", "signature", "version".
std::string EncodeSigned(const Signed& s);

struct Notifications {
  bool Masked = false;
  bool Blocked = false;
};

struct ToleratedApp {
  std::string Key;
  std::string Name;
  std::vector<std::string> Hosts;
};

struct AppAccess {
  std::vector<std::string> BlockedHosts;
  std::vector<ToleratedApp> Tolerated;
};

// The organization CA rotation block handed to the CA rotator.
struct ProxyCA {
  std::vector<std::string> Certificates;  // PEM
  std::vector<std::string> Retired;       // SHA-256 fingerprints
};

struct CodingAgentHooks {
  std::string Mode;
  std::vector<std::string> Tools;
};

struct Document {
  int64_t Schema = 0;
  std::string OrganizationID;
  std::string DeviceID;
  int64_t Revision = 0;
  std::string ForwardProxy;
  std::vector<std::string> Hosts;
  std::string FailMode;
  policy::Notifications Notifications;
  bool AllowPause = false;
  std::vector<std::string> TrustedNetworks;
  std::string UpdateRing;
  bool DeveloperTools = false;
  std::optional<bool> ReportIssue;  // absent or null: reports allowed
  std::string SupportContact;
  bool RequireSignIn = false;
  std::string TrustedNetworkAction;
  int64_t CaptivePortalPauseMinutes = 0;
  int64_t PauseMinutes = 0;
  std::optional<bool> AntiTamper;  // absent or null: on
  std::string Language;
  std::string OrgDisplayName;
  std::string HelpURL;
  std::optional<policy::Messages> EndUserMessages;
  std::optional<policy::AppAccess> AppAccess;
  std::optional<policy::ProxyCA> ProxyCA;
  std::optional<policy::CodingAgentHooks> CodingAgentHooks;
  bool ClipboardAlerts = false;
};

// Decodes the document's JSON bytes (keys without regard to case, unknown keys skipped, wrong types
// refused). Only the decoding; Verify adds the document rules.
Expected<Document> DecodeDocument(std::string_view json);

// The raw 32-byte Ed25519 public key; empty means the agent has none.
using PublicKey = std::string;

// Whether signature is a valid pure Ed25519 signature (no pre-hash, no context) of message under the raw
// 32-byte key. Also verifies the release manifests of the updater.
bool VerifyEd25519(const PublicKey& key, std::string_view message, std::string_view signature);

// Standard base64 of exactly 32 bytes, else "policy_public_key: not a base64 Ed25519 public key".
Expected<PublicKey> ParsePublicKey(std::string_view text);

// Checks an envelope's document in this order, the first failure deciding: no key, empty signature,
// document not base64 ("malformed"), signature not base64 of 64 bytes or not verifying
// ("signature_invalid"), document undecodable or without schema, forward proxy or hosts ("malformed"),
// another device ("wrong_device", only when device_id is non-empty), revision below current_revision
// ("replayed"). Every refusal is one of the kRefused* errors.
Expected<Document> Verify(const PublicKey& key, std::string_view policy, std::string_view signature,
                          std::string_view device_id, int64_t current_revision);

// The steering configuration for a document: the enrolled configuration with the document's hosts,
// forward proxy, developer-tools flag and (when set) fail mode, validated. A configuration that fails
// validation is kRefusedMalformed.
Expected<config::Config> Apply(const config::Config& base, const Document& doc);

}  // namespace ambertide::policy
