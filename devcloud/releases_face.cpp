#include "devcloud/releases_face.h"

#include <openssl/evp.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "base/base64.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "base/time.h"
#include "devcloud/control_body.h"
#include "devcloud/events_face.h"
#include "devcloud/platform_api.h"
#include "devcloud/release_test_key.h"

namespace ambertide::devcloud {

namespace bj = boost::json;

namespace {

constexpr size_t kMaxRequests = 500;
constexpr std::string_view kArtifactName = "ambertide-agent";
constexpr std::string_view kKinds[] = {"good",  "bad_checksum",  "bad_size",      "wrong_version",
                                       "crash", "crash_version", "bad_signature", "agent"};

std::string Sha256Hex(std::string_view data) {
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

// Versions go into shell scripts and paths: only the characters of version texts.
bool IsVersionText(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  for (char c : v) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
              c == '-' || c == '+' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<ReleaseSpec> ParseSpec(const bj::value& v, std::string_view key) {
  if (!v.is_object()) return Fail(std::string(key) + ": want an object {\"version\",\"kind\"}");
  ReleaseSpec spec;
  const auto& o = v.get_object();
  for (const auto& m : o) {
    if (m.key() != "version" && m.key() != "kind") {
      return Fail(std::string(key) + ": unknown member " + Quote(m.key()));
    }
  }
  auto version = StringMember(o, "version");
  if (!version) return Fail(version.error().Wrap(key));
  if (!IsVersionText(*version))
    return Fail(std::string(key) + ": version must be 1 to 64 of [0-9A-Za-z.+_-]");
  spec.version = *version;
  if (auto st = PlainString(o, "kind", &spec.kind); !st) return Fail(st.error().Wrap(key));
  if (!IsReleaseKind(spec.kind)) return Fail(std::string(key) + ": unknown kind " + Quote(spec.kind));
  return spec;
}

void WriteSpec(json::Writer& w, const ReleaseSpec& s) {
  w.BeginObject().Key("kind").String(s.kind).Key("version").String(s.version).EndObject();
}

}  // namespace

Result<PolicySigner> ReleaseTestSigner() { return PolicySigner::FromPem(kReleaseTestKeyPem); }

bool IsReleaseKind(std::string_view kind) {
  for (auto k : kKinds) {
    if (k == kind) return true;
  }
  return false;
}

std::string ReleaseScript(std::string_view kind, std::string_view version) {
  std::string v(version);
  std::string reported = kind == "wrong_version" ? "0.0.0-wrong" : v;
  std::string s = "#!/bin/sh\n# Stand-in release " + v + " of ambertide-agent (" + std::string(kind) +
                  "), served by ambertide-devcloud.\n";
  if (kind == "crash_version") return s + "kill -SEGV $$\nexit 139\n";
  s += "if [ \"$1\" = \"-version\" ]; then echo '" + reported + "'; exit 0; fi\n";
  if (kind == "crash") return s + "kill -SEGV $$\nexit 139\n";
  return s + "echo 'stand-in release " + v + " started' >&2\nexit 0\n";
}

ReleasesDesk::ReleasesDesk(State& state, PolicySigner signer, std::string release_agent)
    : state_(state),
      signer_(std::move(signer)),
      other_signer_(PolicySigner::Generate().value_or(signer_)),
      release_agent_(std::move(release_agent)) {}

Result<std::string> ReleasesDesk::Artifact(std::string_view kind, std::string_view version) const {
  if (kind != "agent") return ReleaseScript(kind, version);
  if (release_agent_.empty()) return Fail("no release agent: start devcloud with -release-agent");
  // Read at each request: the file may be rebuilt while devcloud runs.
  std::ifstream in(release_agent_, std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  if (!in || data.str().empty()) return Fail("release agent " + Quote(release_agent_) + " cannot be read");
  return data.str();
}

Result<ReleasesDesk::Signed> ReleasesDesk::Sign(const ReleaseSpec& spec, const HttpRequest& req) const {
  std::string host = req.Header("Host");
  if (host.empty()) host = "localhost";
  std::string base = std::string(req.server_name.empty() ? "http://" : "https://") + host;
  auto artifact = Artifact(spec.kind, spec.version);
  if (!artifact) return std::unexpected(artifact.error());
  const std::string& script = *artifact;
  std::string sha = Sha256Hex(spec.kind == "bad_checksum" ? script + "#" : script);
  int64_t size = static_cast<int64_t>(script.size()) + (spec.kind == "bad_size" ? 10 : 0);
  std::string url = base + std::string(kReleaseFilesPrefix) + spec.kind + "/" + spec.version + "/" +
                    std::string(kArtifactName);
  json::Writer w;
  w.BeginObject().Key("version").String(spec.version).Key("artifacts").BeginObject();
  for (std::string_view platform : {"linux_amd64", "windows_amd64"}) {
    w.Key(platform).BeginObject().Key("url").String(url).Key("sha256").String(sha).Key("size").Int(size);
    w.EndObject();
  }
  w.EndObject().EndObject();
  Signed out{w.Take(), {}};
  const PolicySigner& signer = spec.kind == "bad_signature" ? other_signer_ : signer_;
  auto sig = signer.Sign(out.manifest);
  if (!sig) return std::unexpected(sig.error());
  out.signature = Base64Encode(*sig);
  return out;
}

HttpAnswer ReleasesDesk::Record(const HttpRequest& req, std::string device_id, HttpAnswer answer) {
  std::lock_guard lock(mu_);
  if (requests_.size() >= kMaxRequests) requests_.erase(requests_.begin());
  requests_.push_back(Received{.at = FormatRFC3339Nano(std::chrono::system_clock::now()),
                               .device_id = std::move(device_id),
                               .path = req.path,
                               .status = answer.status});
  return answer;
}

HttpAnswer ReleasesDesk::Manifest(const HttpRequest& req) {
  std::optional<ReleaseSpec> spec;
  {
    std::lock_guard lock(mu_);
    spec = manifest_;
  }
  if (!spec) return Record(req, "", ErrorAnswer(404, "not_found", "no release is published"));
  auto s = Sign(*spec, req);
  if (!s) return Record(req, "", ErrorAnswer(500, "internal", s.error().text()));
  return Record(req, "", JsonAnswer(std::move(s->manifest)));
}

HttpAnswer ReleasesDesk::Signature(const HttpRequest& req) {
  std::optional<ReleaseSpec> spec;
  {
    std::lock_guard lock(mu_);
    spec = manifest_;
  }
  if (!spec) return Record(req, "", ErrorAnswer(404, "not_found", "no release is published"));
  auto s = Sign(*spec, req);
  if (!s) return Record(req, "", ErrorAnswer(500, "internal", s.error().text()));
  HttpAnswer a;
  a.content_type = "text/plain; charset=utf-8";
  a.body = s->signature + "\n";
  return Record(req, "", std::move(a));
}

HttpAnswer ReleasesDesk::File(const HttpRequest& req) {
  // <kind>/<version>/ambertide-agent
  auto parts = Split(std::string_view(req.path).substr(kReleaseFilesPrefix.size()), '/');
  if (parts.size() != 3 || !IsReleaseKind(parts[0]) || !IsVersionText(parts[1]) ||
      parts[2] != kArtifactName) {
    return Record(req, "", ErrorAnswer(404, "not_found", "no such release file"));
  }
  auto artifact = Artifact(parts[0], parts[1]);
  if (!artifact) return Record(req, "", ErrorAnswer(404, "not_found", artifact.error().text()));
  HttpAnswer a;
  a.content_type = "application/octet-stream";
  a.body = std::move(*artifact);
  return Record(req, "", std::move(a));
}

HttpAnswer ReleasesDesk::Offer(const HttpRequest& req) {
  auto device = AuthenticatedDeviceId(state_, req);
  if (!device) {
    return Record(req, "", PlatformErrorAnswer(401, "invalid_device_key", "Invalid or revoked device key"));
  }
  std::variant<std::monostate, OfferNone, ReleaseSpec> offer;
  {
    std::lock_guard lock(mu_);
    offer = offer_;
  }
  if (std::holds_alternative<std::monostate>(offer)) {
    return Record(req, *device, PlatformErrorAnswer(404, "not_found", "No update offers"));
  }
  if (std::holds_alternative<OfferNone>(offer)) {
    HttpAnswer a;
    a.status = 204;
    return Record(req, *device, std::move(a));
  }
  auto s = Sign(std::get<ReleaseSpec>(offer), req);
  if (!s) return Record(req, *device, ErrorAnswer(500, "internal", s.error().text()));
  json::Writer w;
  w.BeginObject().Key("manifest").String(Base64Encode(s->manifest)).Key("signature").String(s->signature);
  w.EndObject();
  return Record(req, *device, JsonAnswer(w.Take()));
}

std::string ReleasesDesk::ControlJson() const {
  std::lock_guard lock(mu_);
  return ControlJsonLocked();
}

std::string ReleasesDesk::ControlJsonLocked() const {
  json::Writer w;
  w.BeginObject().Key("manifest");
  if (manifest_) {
    WriteSpec(w, *manifest_);
  } else {
    w.Null();
  }
  w.Key("offer");
  if (const auto* spec = std::get_if<ReleaseSpec>(&offer_)) {
    WriteSpec(w, *spec);
  } else if (std::holds_alternative<OfferNone>(offer_)) {
    w.String("none");
  } else {
    w.Null();
  }
  w.Key("public_key").String(signer_.PublicKeyBase64());
  w.Key("requests").BeginArray();
  for (const auto& r : requests_) {
    w.BeginObject().Key("at").String(r.at);
    if (!r.device_id.empty()) w.Key("device_id").String(r.device_id);
    w.Key("path").String(r.path).Key("status").Int(r.status).EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

HttpAnswer ReleasesDesk::ControlPost(const HttpRequest& req) {
  auto body = BodyObject(req, {"reset", "manifest", "offer"});
  if (!body) return BadRequest(body.error());
  auto reset = BoolMember(*body, "reset");
  if (!reset) return BadRequest(reset.error());
  std::optional<std::optional<ReleaseSpec>> manifest;
  if (const bj::value* v = body->if_contains("manifest")) {
    if (v->is_null()) {
      manifest.emplace();
    } else {
      auto spec = ParseSpec(*v, "manifest");
      if (!spec) return BadRequest(spec.error());
      manifest.emplace(std::move(*spec));
    }
  }
  std::optional<std::variant<std::monostate, OfferNone, ReleaseSpec>> offer;
  if (const bj::value* v = body->if_contains("offer")) {
    if (v->is_null()) {
      offer.emplace(std::monostate{});
    } else if (v->is_string() && v->get_string() == "none") {
      offer.emplace(OfferNone{});
    } else {
      auto spec = ParseSpec(*v, "offer");
      if (!spec) return BadRequest(spec.error());
      offer.emplace(std::move(*spec));
    }
  }
  std::lock_guard lock(mu_);
  if (*reset) {
    manifest_.reset();
    offer_ = std::monostate{};
    requests_.clear();
  }
  if (manifest) manifest_ = std::move(*manifest);
  if (offer) offer_ = std::move(*offer);
  return JsonAnswer(ControlJsonLocked());
}

void AddReleaseRoutes(Router& api, Router& control, ReleasesDesk& desk) {
  api.Add("GET", std::string(kManifestPath),
          SyncHandler([&desk](const HttpRequest& r) { return desk.Manifest(r); }));
  api.Add("GET", std::string(kManifestPath) + ".sig",
          SyncHandler([&desk](const HttpRequest& r) { return desk.Signature(r); }));
  api.AddPrefix("GET", std::string(kReleaseFilesPrefix),
                Handler([&desk](const HttpRequest& r, Reply reply) { reply(desk.File(r)); }));
  api.Add("GET", std::string(kUpdateOfferPath),
          SyncHandler([&desk](const HttpRequest& r) { return desk.Offer(r); }));
  control.Add("GET", "/control/releases",
              SyncHandler([&desk](const HttpRequest&) { return JsonAnswer(desk.ControlJson()); }));
  control.Add("POST", "/control/releases",
              SyncHandler([&desk](const HttpRequest& r) { return desk.ControlPost(r); }));
}

}  // namespace ambertide::devcloud
