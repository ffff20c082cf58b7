// Releases of the agent as devcloud serves them: a release manifest at a fixed URL with its ".sig", the
// platform's update offer for a device, and the artifacts, all signed with the test release key that
// development builds of the agent trust. An artifact is a small shell script standing in for a new agent
// executable: asked for "-version" it prints the promised version. Broken kinds let tests see every
// refusal of the updater.
//
//   GET /releases/latest/manifest.json      the published release's manifest; 404 when none is published
//   GET /releases/latest/manifest.json.sig  standard base64 of its Ed25519 signature and a line break
//   GET /releases/files/<kind>/<version>/ambertide-agent   the artifact script
//   GET /agent/v1/update   Bearer device key -> 200 {"manifest": base64 of the manifest, "signature"} for an
//                          offered release, 204 when told "none", 404 when the platform makes no offers
//                          (the default); an unknown or revoked key 401 "invalid_device_key"
// Artifact URLs name the host the request came to (its Host header), over https when the request named a
// server over TLS (SNI), else over http (which the agent accepts only for 127.0.0.1 and localhost).
// A manifest lists the artifact under "linux_amd64" and "windows_amd64".
//
// Kinds: "good"; "bad_checksum" (the manifest's SHA-256 is of other bytes); "bad_size" (the manifest's size
// is ten bytes more); "wrong_version" (the script reports "0.0.0-wrong"); "crash" (reports the version,
// but crashes when started as the agent: installs, then rolls back); "crash_version" (crashes even when
// asked for its version); "bad_signature" (the manifest is signed with another key); "agent" (the real
// agent executable given with -release-agent, a build with a higher version: it reports its own version,
// so the manifest's version must be that one; without -release-agent its file is a 404).
//
//   GET/POST /control/releases  {"reset":true, "manifest":{"version","kind"?}|null,
//                                "offer":{"version","kind"?}|"none"|null}
//     "kind" defaults to "good". The answer (and GET) is {"manifest","offer","public_key","requests"}:
//     what is published and offered, the release key's public half, and the requests received
//     ({"at","device_id"?,"path","status"}).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "devcloud/router.h"
#include "devcloud/signer.h"
#include "devcloud/state.h"

namespace ambertide::devcloud {

inline constexpr std::string_view kManifestPath = "/releases/latest/manifest.json";
inline constexpr std::string_view kReleaseFilesPrefix = "/releases/files/";
inline constexpr std::string_view kUpdateOfferPath = "/agent/v1/update";

// The stand-in releases' signer, from the test key.
Result<PolicySigner> ReleaseTestSigner();

struct ReleaseSpec {
  std::string version;
  std::string kind = "good";
};

// Whether kind is one of the kinds above.
bool IsReleaseKind(std::string_view kind);
// The artifact script of a kind and version as served.
std::string ReleaseScript(std::string_view kind, std::string_view version);

class ReleasesDesk {
 public:
  ReleasesDesk(State& state, PolicySigner signer, std::string release_agent = {});

  HttpAnswer Manifest(const HttpRequest& req);
  HttpAnswer Signature(const HttpRequest& req);
  HttpAnswer File(const HttpRequest& req);
  HttpAnswer Offer(const HttpRequest& req);
  std::string ControlJson() const;
  HttpAnswer ControlPost(const HttpRequest& req);

 private:
  struct OfferNone {};
  struct Signed {
    std::string manifest;
    std::string signature;  // standard base64
  };
  Result<Signed> Sign(const ReleaseSpec& spec, const HttpRequest& req) const;
  // The artifact's bytes of a kind and version.
  Result<std::string> Artifact(std::string_view kind, std::string_view version) const;
  HttpAnswer Record(const HttpRequest& req, std::string device_id, HttpAnswer answer);
  std::string ControlJsonLocked() const;

  State& state_;
  PolicySigner signer_;
  PolicySigner other_signer_;  // signs the "bad_signature" manifests
  std::string release_agent_;  // the "agent" kind's file; empty: none
  mutable std::mutex mu_;
  std::optional<ReleaseSpec> manifest_;
  std::variant<std::monostate, OfferNone, ReleaseSpec> offer_;  // monostate: no offers (404)
  struct Received {
    std::string at;
    std::string device_id;
    std::string path;
    int status = 0;
  };
  std::vector<Received> requests_;
};

void AddReleaseRoutes(Router& api, Router& control, ReleasesDesk& desk);

}  // namespace ambertide::devcloud
