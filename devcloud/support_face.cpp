#include "devcloud/support_face.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/json.hpp>
#include <chrono>
#include <system_error>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "base/time.h"
#include "devcloud/control_body.h"
#include "devcloud/platform_api.h"
#include "pause/totp.h"
#include "platform/atomic_file.h"

namespace ambertide::devcloud {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBundleSuffix = "/bundle";
constexpr std::string_view kDigestHeader = "X-Ambertide-Bundle-SHA256";

std::string RandomBytes(size_t n) {
  std::string raw(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1) {
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    for (size_t i = 0; i < n; ++i)
      raw[i] = static_cast<char>((now >> ((i % 8) * 8)) ^ static_cast<int64_t>(i));
  }
  return raw;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return Hex(std::string_view(reinterpret_cast<const char*>(md), n));
}

std::string NewUuid() {
  std::string b = RandomBytes(16);
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string h = Hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

std::string Now() { return FormatRFC3339Nano(std::chrono::system_clock::now()); }

// The value of one query parameter (no percent-decoding: the stand-in's identifiers need none).
std::string QueryParam(const HttpRequest& req, std::string_view name) {
  for (const auto& part : Split(req.query, '&')) {
    size_t eq = part.find('=');
    if (eq != std::string::npos && std::string_view(part).substr(0, eq) == name) return part.substr(eq + 1);
  }
  return "";
}

// The <id> of prefix + <id> + "/bundle"; empty when the path has another form.
std::string BundleId(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix) || !path.ends_with(kBundleSuffix)) return "";
  std::string_view id = path.substr(prefix.size(), path.size() - prefix.size() - kBundleSuffix.size());
  if (id.empty() || id.find('/') != std::string_view::npos) return "";
  return std::string(id);
}

const Device* Authenticated(const StateData& d, const HttpRequest& req) {
  std::string key = BearerToken(req);
  if (key.empty()) return nullptr;
  const Device* dev = d.DeviceByKey(key);
  return dev != nullptr && !dev->revoked ? dev : nullptr;
}

HttpAnswer InvalidDeviceKey() {
  return PlatformErrorAnswer(401, "invalid_device_key", "Invalid or revoked device key");
}

HttpAnswer Refused(const SupportRefusal& r) {
  if (r.code.empty() && r.title.empty()) {
    HttpAnswer a;
    a.status = r.status;
    a.content_type.clear();
    a.body.clear();
    return a;
  }
  return PlatformErrorAnswer(r.status, r.code, r.title);
}

HttpAnswer NoContent() {
  HttpAnswer a;
  a.status = 204;
  a.content_type.clear();
  return a;
}

bool DigestMatches(const HttpRequest& req) {
  return EqualFoldAscii(TrimSpace(req.Header(kDigestHeader)), Sha256Hex(req.body));
}

void SaveUpload(const fs::path& dir, const std::string& name, const std::string& data) {
  if (dir.empty()) return;
  if (!platform::CreateOwnerOnlyDir(dir)) return;
  (void)platform::WriteFileAtomic(dir / name, data, platform::TempName::kDotTmp, platform::kOwnerOnly);
}

// The oldest unanswered request goes into every heartbeat answer; none leaves the member out.
void PublishDiagnosticsRequest(StateData& d) {
  for (const auto& r : d.support.diagnostics) {
    if (!r.bundle) {
      d.heartbeat.answer["diagnostics_request_id"] = r.id;
      return;
    }
  }
  d.heartbeat.answer.erase("diagnostics_request_id");
}

// ---- platform API ----

HttpAnswer CreateReport(State& state, const HttpRequest& req) {
  auto v = json::Parse(req.body);
  if (!v || !v->is_object()) return PlatformErrorAnswer(400, "bad_request", "body must be a JSON object");
  SupportReport r;
  json::ObjectDecoder dec;
  dec.String("app", &r.app)
      .String("category", &r.category)
      .String("client_id", &r.client_id)
      .String("description", &r.description)
      .Bool("has_bundle", &r.has_bundle);
  if (auto st = dec.Decode(*v, json::DecodeOptions{.allow_unknown = true}); !st) {
    return PlatformErrorAnswer(400, "bad_request", st.error().text());
  }
  return state.With([&](StateData& d) {
    const Device* dev = Authenticated(d, req);
    if (dev == nullptr) return InvalidDeviceKey();
    SupportData& s = d.support;
    if (s.refuse_reports) return Refused(*s.refuse_reports);
    if (r.category.empty() || r.description.empty() || r.client_id.empty()) {
      return PlatformErrorAnswer(400, "bad_request", "category, client_id and description are required");
    }
    const SupportReport* found = nullptr;
    for (const auto& known : s.reports) {
      if (known.device_id == dev->id && known.client_id == r.client_id) found = &known;
    }
    if (found == nullptr) {
      ++s.created;
      r.id = "rep-" + std::to_string(s.created);
      r.reference = "AT-" + std::to_string(1000 + s.created);
      r.device_id = dev->id;
      r.created_at = Now();
      s.reports.push_back(std::move(r));
      found = &s.reports.back();
    }
    json::Writer w;
    w.BeginObject();
    w.Key("id").String(found->id);
    w.Key("reference").String(found->reference);
    w.Key("upload_bundle").Bool(found->has_bundle && s.upload_bundle && !found->bundle);
    w.Key("support_contact").String(s.support_contact);
    w.EndObject();
    return JsonAnswer(w.Take(), 201);
  });
}

HttpAnswer ReportBundle(State& state, const fs::path& dir, const HttpRequest& req) {
  std::string id = BundleId(req.path, std::string(kSupportReportsPath) + "/");
  bool digest_ok = DigestMatches(req);
  HttpAnswer a = state.With([&](StateData& d) {
    const Device* dev = Authenticated(d, req);
    if (dev == nullptr) return InvalidDeviceKey();
    for (auto& r : d.support.reports) {
      if (r.id != id || r.device_id != dev->id) continue;
      if (!digest_ok)
        return PlatformErrorAnswer(422, "bundle_digest_mismatch", "The bundle's digest differs");
      r.bundle = req.body;
      r.bundle_sha256 = Sha256Hex(req.body);
      return NoContent();
    }
    return PlatformErrorAnswer(404, "report_not_found", "No such support report");
  });
  if (a.status == 204) SaveUpload(dir, "support-" + id + ".zip", req.body);
  return a;
}

HttpAnswer DiagnosticsBundle(State& state, const fs::path& dir, const HttpRequest& req) {
  std::string id = BundleId(req.path, kDiagnosticsPrefix);
  bool digest_ok = DigestMatches(req);
  HttpAnswer a = state.With([&](StateData& d) {
    const Device* dev = Authenticated(d, req);
    if (dev == nullptr) return InvalidDeviceKey();
    for (auto& r : d.support.diagnostics) {
      if (r.id != id) continue;
      ++r.attempts;
      if (d.support.refuse_uploads) return Refused(*d.support.refuse_uploads);
      if (r.bundle) return PlatformErrorAnswer(409, "diagnostics_request_answered", "Already answered");
      if (!digest_ok)
        return PlatformErrorAnswer(422, "bundle_digest_mismatch", "The bundle's digest differs");
      r.bundle = req.body;
      r.device_id = dev->id;
      r.uploaded_at = Now();
      PublishDiagnosticsRequest(d);
      return NoContent();
    }
    return PlatformErrorAnswer(404, "diagnostics_request_not_found", "No such diagnostics request");
  });
  if (a.status == 204) SaveUpload(dir, "diagnostics-" + id + ".zip", req.body);
  return a;
}

// ---- control API ----

Status ReadRefusal(const bj::object& o, std::string_view key, std::optional<SupportRefusal>* out) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr) return Ok();
  if (v->is_null()) {
    *out = std::nullopt;
    return Ok();
  }
  SupportRefusal r;
  int64_t status = r.status;
  json::ObjectDecoder dec;
  dec.Int("status", &status).String("code", &r.code).String("title", &r.title);
  if (auto st = dec.Decode(*v); !st) return Fail(st.error().Wrap(key));
  if (status < 100 || status > 599) return Fail(std::string(key) + ": status must be 100 to 599");
  r.status = static_cast<int>(status);
  *out = std::move(r);
  return Ok();
}

void WriteRefusal(json::Writer& w, const std::optional<SupportRefusal>& r) {
  if (!r) {
    w.Null();
    return;
  }
  w.BeginObject()
      .Key("status")
      .Int(r->status)
      .Key("code")
      .String(r->code)
      .Key("title")
      .String(r->title)
      .EndObject();
}

std::string ReportsJson(const SupportData& s) {
  json::Writer w;
  w.BeginObject();
  w.Key("created").Int(s.created);
  w.Key("upload_bundle").Bool(s.upload_bundle);
  w.Key("support_contact").String(s.support_contact);
  w.Key("refuse");
  WriteRefusal(w, s.refuse_reports);
  w.Key("reports").BeginArray();
  for (const auto& r : s.reports) {
    w.BeginObject();
    w.Key("id").String(r.id);
    w.Key("reference").String(r.reference);
    w.Key("device_id").String(r.device_id);
    w.Key("client_id").String(r.client_id);
    w.Key("category").String(r.category);
    w.Key("app").String(r.app);
    w.Key("description").String(r.description);
    w.Key("has_bundle").Bool(r.has_bundle);
    w.Key("created_at").String(r.created_at);
    w.Key("bundle_bytes");
    r.bundle ? w.Int(static_cast<int64_t>(r.bundle->size())) : w.Null();
    w.Key("bundle_sha256").String(r.bundle_sha256);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

HttpAnswer ReportsControl(State& state, const HttpRequest& req) {
  auto body = BodyObject(req, {"reset", "upload_bundle", "support_contact", "refuse"});
  if (!body) return BadRequest(body.error());
  std::optional<bool> upload;
  if (const bj::value* v = body->if_contains("upload_bundle")) {
    if (!v->is_bool()) return BadRequest(json::TypeError(*v, "upload_bundle", "bool"));
    upload = v->as_bool();
  }
  std::optional<std::string> contact;
  if (auto st = OptionalString(*body, "support_contact", &contact); !st) return BadRequest(st.error());
  auto reset = BoolMember(*body, "reset");
  if (!reset) return BadRequest(reset.error());
  return state.With([&](StateData& d) {
    std::optional<SupportRefusal> refuse = d.support.refuse_reports;
    if (auto st = ReadRefusal(*body, "refuse", &refuse); !st) return BadRequest(st.error());
    if (*reset) {
      d.support.reports.clear();
      d.support.created = 0;
    }
    d.support.refuse_reports = refuse;
    if (upload) d.support.upload_bundle = *upload;
    if (contact) d.support.support_contact = *contact;
    return JsonAnswer(ReportsJson(d.support));
  });
}

HttpAnswer ZipAnswer(const std::optional<std::string>& bundle) {
  if (!bundle) return ErrorAnswer(404, "not_found", "no bundle uploaded for that id");
  HttpAnswer a;
  a.content_type = "application/zip";
  a.body = *bundle;
  return a;
}

std::string DiagnosticsJson(const SupportData& s, const std::string& requested) {
  json::Writer w;
  w.BeginObject();
  w.Key("requested").String(requested);
  w.Key("refuse");
  WriteRefusal(w, s.refuse_uploads);
  w.Key("requests").BeginArray();
  for (const auto& r : s.diagnostics) {
    w.BeginObject();
    w.Key("id").String(r.id);
    w.Key("requested_at").String(r.requested_at);
    w.Key("uploaded").Bool(r.bundle.has_value());
    w.Key("bytes").Int(r.bundle ? static_cast<int64_t>(r.bundle->size()) : 0);
    w.Key("attempts").Int(r.attempts);
    w.Key("device_id").String(r.device_id);
    w.Key("uploaded_at").String(r.uploaded_at);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

HttpAnswer DiagnosticsControl(State& state, const HttpRequest& req) {
  auto body = BodyObject(req, {"request", "id", "refuse", "reset"});
  if (!body) return BadRequest(body.error());
  auto request = BoolMember(*body, "request");
  if (!request) return BadRequest(request.error());
  auto reset = BoolMember(*body, "reset");
  if (!reset) return BadRequest(reset.error());
  std::string id;
  if (auto st = PlainString(*body, "id", &id); !st) return BadRequest(st.error());
  if (body->contains("id") && id.empty()) return BadRequest(Error("id: must not be empty"));
  if (*request && id.empty()) id = NewUuid();
  return state.With([&](StateData& d) {
    std::optional<SupportRefusal> refuse = d.support.refuse_uploads;
    if (auto st = ReadRefusal(*body, "refuse", &refuse); !st) return BadRequest(st.error());
    d.support.refuse_uploads = refuse;
    if (*reset) d.support.diagnostics.clear();
    if (!id.empty()) d.support.diagnostics.push_back(DiagnosticsRequest{.id = id, .requested_at = Now()});
    if (*reset || !id.empty()) PublishDiagnosticsRequest(d);
    return JsonAnswer(DiagnosticsJson(d.support, id));
  });
}

HttpAnswer RemotePauseControl(State& state, const HttpRequest& req) {
  auto body = BodyObject(req, {"until", "minutes", "by", "reason", "resumed", "clear"});
  if (!body) return BadRequest(body.error());
  auto clear = BoolMember(*body, "clear");
  if (!clear) return BadRequest(clear.error());
  std::optional<bj::value> until;
  if (const bj::value* v = body->if_contains("until")) {
    if (v->is_string()) {
      if (!ParseRFC3339(v->as_string())) return BadRequest(Error("until: not an RFC 3339 time"));
    } else if (!v->is_null()) {
      return BadRequest(json::TypeError(*v, "until", "time or null"));
    }
    until = *v;
  }
  if (const bj::value* v = body->if_contains("minutes")) {
    if (!v->is_int64()) return BadRequest(json::TypeError(*v, "minutes", "integer"));
    until = bj::string(FormatRFC3339(std::chrono::system_clock::now() + std::chrono::minutes(v->as_int64())));
  }
  for (std::string_view k : {"by", "reason"}) {
    if (const bj::value* v = body->if_contains(k); v != nullptr && !v->is_string()) {
      return BadRequest(json::TypeError(*v, k, "string"));
    }
  }
  if (const bj::value* v = body->if_contains("resumed"); v != nullptr && !v->is_bool()) {
    return BadRequest(json::TypeError(*v, "resumed", "bool"));
  }
  return state.With([&](StateData& d) {
    bj::object& a = d.heartbeat.answer;
    if (*clear) {
      for (std::string_view k :
           {"remote_pause_until", "remote_pause_by", "remote_pause_reason", "remote_pause_resumed"}) {
        a.erase(k);
      }
    }
    if (until) a["remote_pause_until"] = *until;
    if (const bj::value* v = body->if_contains("by")) a["remote_pause_by"] = *v;
    if (const bj::value* v = body->if_contains("reason")) a["remote_pause_reason"] = *v;
    if (const bj::value* v = body->if_contains("resumed")) a["remote_pause_resumed"] = *v;
    bj::object out;
    for (std::string_view k :
         {"remote_pause_until", "remote_pause_by", "remote_pause_reason", "remote_pause_resumed"}) {
      if (const bj::value* v = a.if_contains(k)) out[k] = *v;
    }
    return JsonAnswer(json::Write(out));
  });
}

HttpAnswer PauseCodeControl(State& state, const HttpRequest& req) {
  auto body = BodyObject(req, {"device", "digits", "at", "secret", "enroll_secrets"});
  if (!body) return BadRequest(body.error());
  std::string device;
  std::string secret;
  if (auto st = PlainString(*body, "device", &device); !st) return BadRequest(st.error());
  if (auto st = PlainString(*body, "secret", &secret); !st) return BadRequest(st.error());
  if (body->contains("secret")) {
    auto bytes = pause::Base32Decode(secret);
    if (!bytes || bytes->size() < pause::kMinSecretBytes) {
      return BadRequest(Error("secret: must be base32 of 16 bytes or more"));
    }
  }
  int64_t digits = 6;
  if (const bj::value* v = body->if_contains("digits")) {
    if (!v->is_int64() || (v->as_int64() != 6 && v->as_int64() != 8)) {
      return BadRequest(Error("digits: must be 6 or 8"));
    }
    digits = v->as_int64();
  }
  SystemTime at = std::chrono::system_clock::now();
  if (const bj::value* v = body->if_contains("at")) {
    auto t = v->is_string() ? ParseRFC3339(v->as_string()) : std::nullopt;
    if (!t) return BadRequest(Error("at: not an RFC 3339 time"));
    at = *t;
  }
  std::optional<bool> enroll_secrets;
  if (const bj::value* v = body->if_contains("enroll_secrets")) {
    if (!v->is_bool()) return BadRequest(json::TypeError(*v, "enroll_secrets", "bool"));
    enroll_secrets = v->as_bool();
  }
  return state.With([&](StateData& d) -> HttpAnswer {
    if (enroll_secrets) d.support.enroll_pause_secrets = *enroll_secrets;
    if (device.empty()) {
      if (!enroll_secrets) return BadRequest(Error("device: required"));
      json::Writer w;
      w.BeginObject().Key("enroll_secrets").Bool(d.support.enroll_pause_secrets).EndObject();
      return JsonAnswer(w.Take());
    }
    Device* dev = nullptr;
    if (auto it = d.devices.find(device); it != d.devices.end()) dev = &it->second;
    if (dev == nullptr) dev = d.DeviceByKey(device);
    if (dev == nullptr) return ErrorAnswer(404, "no_device", "no device " + Quote(device));
    if (body->contains("secret")) dev->pause_secret = secret;
    if (dev->pause_secret.empty())
      return ErrorAnswer(404, "no_pause_secret", "the device has no pause secret");
    auto raw = pause::Base32Decode(dev->pause_secret);
    if (!raw) return ErrorAnswer(500, "internal_error", "the device's pause secret is not base32");
    int64_t step = pause::StepOf(at);
    // The agent takes a code during its own step and one step either side.
    SystemTime valid_until = std::chrono::system_clock::from_time_t((step + 2) * pause::kStep.count());
    json::Writer w;
    w.BeginObject();
    w.Key("device").String(dev->id);
    w.Key("code").String(pause::CodeForStep(*raw, step, static_cast<int>(digits)));
    w.Key("digits").Int(digits);
    w.Key("valid_until").String(FormatRFC3339(valid_until));
    w.EndObject();
    return JsonAnswer(w.Take());
  });
}

}  // namespace

std::string NewPauseSecret() { return pause::Base32Encode(RandomBytes(20)); }

void AddSupportRoutes(Router& api, Router& control, State& state, fs::path uploads_dir) {
  api.Add("POST", std::string(kSupportReportsPath),
          SyncHandler([&state](const HttpRequest& r) { return CreateReport(state, r); }));
  api.AddPrefix("PUT", std::string(kSupportReportsPath) + "/",
                [&state, uploads_dir](const HttpRequest& r) { return ReportBundle(state, uploads_dir, r); });
  api.AddPrefix("PUT", std::string(kDiagnosticsPrefix), [&state, uploads_dir](const HttpRequest& r) {
    return DiagnosticsBundle(state, uploads_dir, r);
  });

  for (std::string method : {"GET", "POST"}) {
    control.Add(method, "/control/support-reports",
                SyncHandler([&state](const HttpRequest& r) { return ReportsControl(state, r); }));
    control.Add(method, "/control/diagnostics",
                SyncHandler([&state](const HttpRequest& r) { return DiagnosticsControl(state, r); }));
  }
  control.Add("GET", "/control/support-reports/bundle", SyncHandler([&state](const HttpRequest& r) {
                std::string id = QueryParam(r, "id");
                return state.With([&](const StateData& d) {
                  for (const auto& rep : d.support.reports) {
                    if (rep.id == id) return ZipAnswer(rep.bundle);
                  }
                  return ZipAnswer(std::nullopt);
                });
              }));
  control.Add("GET", "/control/diagnostics/bundle", SyncHandler([&state](const HttpRequest& r) {
                std::string id = QueryParam(r, "id");
                return state.With([&](const StateData& d) {
                  for (const auto& req : d.support.diagnostics) {
                    if (req.id == id) return ZipAnswer(req.bundle);
                  }
                  return ZipAnswer(std::nullopt);
                });
              }));
  control.Add("POST", "/control/remote-pause",
              SyncHandler([&state](const HttpRequest& r) { return RemotePauseControl(state, r); }));
  control.Add("POST", "/control/pause-code",
              SyncHandler([&state](const HttpRequest& r) { return PauseCodeControl(state, r); }));
}

}  // namespace ambertide::devcloud
