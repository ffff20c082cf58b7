#include "devcloud/platform_api.h"

#include <openssl/rand.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>

#include "base/base64.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "base/time.h"
#include "devcloud/support_face.h"

namespace ambertide::devcloud {

namespace bj = boost::json;

namespace {

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1) {
    // Only when OpenSSL cannot seed itself; the clock still gives distinct values, and the caller retries
    // on a clash.
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(now >> ((i % 8) * 8));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string Now() { return FormatRFC3339Nano(std::chrono::system_clock::now()); }

// A string member of the request body; absent and null give "".
Status ReadStrings(const bj::value& body,
                   std::initializer_list<std::pair<std::string_view, std::string*>> f) {
  json::ObjectDecoder dec;
  for (const auto& [key, out] : f) dec.String(key, out);
  return dec.Decode(body, json::DecodeOptions{.allow_unknown = true});
}

Result<bj::value> JsonObjectBody(const HttpRequest& req) {
  auto v = json::Parse(req.body);
  if (!v) return Fail(v.error().Wrap("body"));
  if (!v->is_object()) return Fail("body: must be a JSON object");
  return std::move(*v);
}

HttpAnswer BadRequest(const Error& e) { return PlatformErrorAnswer(400, "bad_request", e.text()); }

HttpAnswer InvalidDeviceKey() {
  return PlatformErrorAnswer(401, "invalid_device_key", "Invalid or revoked device key");
}

HttpAnswer RefusalAnswer(const PlatformRefusal& r) {
  if (r.code.empty() && r.title.empty()) {
    HttpAnswer a;
    a.status = r.status;
    a.content_type.clear();
    return a;
  }
  return PlatformErrorAnswer(r.status, r.code, r.title);
}

// The device whose key the request presents, when it is known and not revoked.
const Device* Authenticated(const StateData& d, const HttpRequest& req) {
  std::string key = BearerToken(req);
  if (key.empty()) return nullptr;
  const Device* dev = d.DeviceByKey(key);
  return dev != nullptr && !dev->revoked ? dev : nullptr;
}

// Creates the device of an accepted enrollment and answers it.
HttpAnswer Enrolled(StateData& d, Device dev) {
  const EnrollSettings& s = d.enroll;
  if (s.fault == "server_error") {
    ++d.enroll.refused;
    return PlatformErrorAnswer(500, "internal_error", "Internal error");
  }
  do {
    dev.id = "dev-" + RandomHex(8);
    dev.key = "at_" + RandomHex(24);
  } while (d.devices.contains(dev.id) || d.DeviceByKey(dev.key) != nullptr);
  dev.enrolled_at = Now();
  if (d.support.enroll_pause_secrets) dev.pause_secret = NewPauseSecret();
  std::string body = EnrollAnswerBody(dev, s);
  int status = s.fault == "status_200" ? 200 : 201;
  ++d.enroll.accepted;
  (void)AddDevice(d, std::move(dev));  // the id and key were just checked to be free
  return JsonAnswer(std::move(body), status);
}

HttpAnswer EnrollByToken(State& state, const HttpRequest& req) {
  auto body = JsonObjectBody(req);
  if (!body) return BadRequest(body.error());
  std::string token;
  Device dev;
  dev.via = "token";
  if (auto st = ReadStrings(*body, {{"token", &token},
                                    {"hostname", &dev.hostname},
                                    {"os", &dev.os},
                                    {"agent_version", &dev.agent_version}});
      !st) {
    return BadRequest(st.error());
  }
  return state.With([&](StateData& d) {
    if (d.enroll.refuse) {
      ++d.enroll.refused;
      return RefusalAnswer(*d.enroll.refuse);
    }
    if (token.empty() || !d.enroll.tokens.contains(token)) {
      ++d.enroll.refused;
      return PlatformErrorAnswer(401, "invalid_enrollment_token",
                                 "Enrollment token is invalid, revoked, expired or used up");
    }
    return Enrolled(d, std::move(dev));
  });
}

HttpAnswer EnrollBySignIn(State& state, const HttpRequest& req) {
  std::string access_token = BearerToken(req);
  auto body = JsonObjectBody(req);
  if (!body) return BadRequest(body.error());
  Device dev;
  dev.via = "sign_in";
  if (auto st = ReadStrings(*body, {{"hostname", &dev.hostname},
                                    {"os", &dev.os},
                                    {"agent_version", &dev.agent_version},
                                    {"organization", &dev.organization}});
      !st) {
    return BadRequest(st.error());
  }
  return state.With([&](StateData& d) {
    if (d.enroll.refuse) {
      ++d.enroll.refused;
      return RefusalAnswer(*d.enroll.refuse);
    }
    auto it = d.enroll.access_tokens.find(access_token);
    if (access_token.empty() || it == d.enroll.access_tokens.end()) {
      ++d.enroll.refused;
      return PlatformErrorAnswer(401, "invalid_access_token", "The sign-in was not accepted");
    }
    dev.user_email = it->second;
    return Enrolled(d, std::move(dev));
  });
}

struct PolicyPlan {
  bool authenticated = false;
  std::string device_id;
  std::string fault;
  PolicyRevision served;  // its version is the served tag (see kPolicyFaults)
};

HttpAnswer Policy(State& state, const PolicySigner& signer, const HttpRequest& req) {
  PolicyPlan plan = state.With([&](const StateData& d) {
    PolicyPlan p;
    const Device* dev = Authenticated(d, req);
    if (dev == nullptr) return p;
    p.authenticated = true;
    p.device_id = d.policy.fault == "other_device" ? std::string(kOtherDeviceId) : dev->id;
    p.fault = d.policy.fault;
    p.served = ServedPolicyRevision(d.policy);
    p.served.version = ServedPolicyVersion(d.policy);
    return p;
  });
  if (!plan.authenticated) return InvalidDeviceKey();
  if (plan.fault == "unavailable") {
    return PlatformErrorAnswer(503, "policy_unavailable", "The platform serves no agent policy");
  }
  if (plan.fault == "server_error") return PlatformErrorAnswer(500, "internal_error", "Internal error");

  std::string etag = json::QuoteString(plan.served.version);
  if (NoneMatch(req.Header("If-None-Match"), plan.served.version)) {
    state.With([](StateData& d) { ++d.policy.not_modified; });
    HttpAnswer a;
    a.status = 304;
    a.content_type.clear();
    a.headers.emplace_back("ETag", etag);
    return a;
  }
  // Signing happens outside the state's lock: the plan holds copies.
  auto body = PolicyEnvelope(plan.served, plan.device_id, plan.fault, signer);
  if (!body) return PlatformErrorAnswer(500, "internal_error", body.error().text());
  state.With([](StateData& d) { ++d.policy.served; });
  HttpAnswer a = JsonAnswer(std::move(*body));
  a.headers.emplace_back("ETag", etag);
  return a;
}

HttpAnswer Heartbeat(State& state, const HttpRequest& req) {
  auto body = JsonObjectBody(req);
  return state.With([&](StateData& d) {
    const Device* found = Authenticated(d, req);
    if (found == nullptr) return InvalidDeviceKey();
    if (!body) return BadRequest(body.error());
    Device& dev = d.devices.at(found->id);
    std::string now = Now();
    ++dev.heartbeats;
    dev.last_heartbeat_at = now;
    dev.last_report = req.body;
    ++d.heartbeat.received;
    d.heartbeat.last_device_id = dev.id;
    if (d.heartbeat.refuse) return RefusalAnswer(*d.heartbeat.refuse);

    bj::object answer;
    answer["device_id"] = dev.id;
    answer["state"] = "active";
    answer["policy_version"] = ServedPolicyVersion(d.policy);
    for (const auto& [k, v] : d.heartbeat.answer) answer[k] = v;
    for (const auto& [k, v] : d.heartbeat.once) answer[k] = v;
    d.heartbeat.once.clear();
    return JsonAnswer(json::Write(answer));
  });
}

}  // namespace

HttpAnswer PlatformErrorAnswer(int status, std::string_view code, std::string_view title) {
  json::Writer w;
  w.BeginObject().Key("code").String(code).Key("title").String(title).EndObject();
  return JsonAnswer(w.Take(), status);
}

boost::json::object DefaultPolicyDocument(const PlatformSetup& setup) {
  bj::object doc;
  doc["schema"] = 1;
  doc["organization_id"] = "org-devcloud";
  doc["forward_proxy"] = setup.forward_proxy;
  bj::array hosts;
  for (const auto& h : setup.hosts) hosts.emplace_back(h);
  doc["hosts"] = std::move(hosts);
  doc["notifications"] = bj::object{{"masked", true}, {"blocked", true}};
  doc["allow_pause"] = true;
  doc["report_issue"] = true;
  doc["org_display_name"] = "Devcloud Organization";
  if (!setup.ca_pem.empty()) {
    doc["proxy_ca"] =
        bj::object{{"certificates", bj::array{bj::string(setup.ca_pem)}}, {"retired", bj::array{}}};
  }
  return doc;
}

void InitPlatform(StateData& d, const PlatformSetup& setup) {
  d.enroll.forward_proxy = setup.forward_proxy;
  d.enroll.hosts = setup.hosts;
  d.enroll.ca_certificate_pem =
      setup.ca_pem.empty() ? std::nullopt : std::optional<std::string>(setup.ca_pem);
  d.enroll.policy_public_key = setup.policy_public_key;
  d.policy.public_key = setup.policy_public_key;
  d.policy.current = PolicyRevision{DefaultPolicyDocument(setup), 1, "v1"};
  d.policy.history.clear();
  d.policy.changes = 1;
}

Status AddDevice(StateData& d, Device dev) {
  if (dev.id.empty()) return Fail("device id is empty");
  if (!IsDeviceKey(dev.key))
    return Fail("device " + Quote(dev.id) + ": key must begin with at_ and hold no space or colon");
  if (d.devices.contains(dev.id)) return Fail("device " + Quote(dev.id) + " exists");
  if (d.DeviceByKey(dev.key) != nullptr) return Fail("device " + Quote(dev.id) + ": key is in use");
  if (!dev.revoked) d.keys.insert(dev.key);
  std::string id = dev.id;
  d.devices.emplace(std::move(id), std::move(dev));
  return Ok();
}

Status SetRevoked(StateData& d, std::string_view id_or_key, bool revoked) {
  Device* dev = nullptr;
  if (auto it = d.devices.find(id_or_key); it != d.devices.end()) {
    dev = &it->second;
  } else {
    dev = d.DeviceByKey(id_or_key);
  }
  if (dev == nullptr) return Fail("no device " + Quote(id_or_key));
  dev->revoked = revoked;
  if (revoked) {
    d.keys.erase(dev->key);
  } else {
    d.keys.insert(dev->key);
  }
  return Ok();
}

void ChangePolicy(PolicyState& p, const std::optional<boost::json::object>& document, bool replace,
                  std::optional<int64_t> revision, std::optional<std::string> version) {
  PolicyRevision next = p.current;
  if (document) {
    if (replace) next.document.clear();
    for (const auto& [k, v] : *document) {
      if (v.is_null()) {
        next.document.erase(k);
      } else {
        next.document[k] = v;
      }
    }
  }
  ++p.changes;
  next.revision = revision.value_or(p.current.revision + 1);
  next.version = version.value_or(std::string("v").append(std::to_string(p.changes)));
  p.history.push_back(std::move(p.current));
  if (p.history.size() > kPolicyHistory) p.history.erase(p.history.begin());
  p.current = std::move(next);
}

PolicyRevision ServedPolicyRevision(const PolicyState& p) {
  if (p.fault != "replay") return p.current;
  if (!p.history.empty()) return p.history.back();
  // Nothing was served before: an older revision of the same document stands in for it.
  PolicyRevision older = p.current;
  older.revision = std::max<int64_t>(0, older.revision - 1);
  older.version += "+replay";
  return older;
}

std::string ServedPolicyVersion(const PolicyState& p) {
  if (p.fault.empty()) return p.current.version;
  if (p.fault == "replay") return ServedPolicyRevision(p).version;
  return p.current.version + "+" + p.fault;
}

std::string PolicyDocumentJson(const PolicyRevision& rev, std::string_view device_id) {
  json::Writer w;
  w.BeginObject().Key("device_id").String(device_id).Key("revision").Int(rev.revision);
  for (const auto& [k, v] : rev.document) {
    if (k == "device_id" || k == "revision") continue;
    w.Key(k).Value(v);
  }
  w.EndObject();
  return w.Take();
}

Result<std::string> PolicyEnvelope(const PolicyRevision& rev, std::string_view device_id,
                                   std::string_view fault, const PolicySigner& signer) {
  std::string doc = PolicyDocumentJson(rev, device_id);
  if (fault == "invalid_json") doc.resize(doc.size() / 2);
  // A signature over other bytes than the ones sent.
  auto sig = signer.Sign(fault == "bad_signature" ? doc + " " : doc);
  if (!sig) return Fail(sig.error());
  if (fault == "truncated_signature") sig->resize(63);
  if (fault == "missing_signature") sig->clear();

  json::Writer w;
  w.BeginObject();
  // In front, so that an agent reading only its limit sees an unfinished object.
  if (fault == "oversized") w.Key("padding").String(std::string(kAgentAnswerLimit, 'x'));
  w.Key("policy").String(fault == "not_base64" ? "this is not base64!" : Base64Encode(doc));
  w.Key("signature").String(sig->empty() ? "" : Base64Encode(*sig));
  w.Key("version").String(rev.version);
  w.EndObject();
  return w.Take();
}

std::string EnrollAnswerBody(const Device& dev, const EnrollSettings& s) {
  if (s.fault == "malformed") return R"({"device_id":")" + dev.id + R"(","key":)";
  json::Writer w;
  w.BeginObject();
  if (s.fault == "oversized") w.Key("padding").String(std::string(kAgentAnswerLimit, 'x'));
  w.Key("device_id").String(dev.id);
  if (s.fault != "missing_key")
    w.Key("key").String(s.fault == "bad_key" ? "xt_" + dev.key.substr(3) : dev.key);
  if (!s.uninstall_secret.empty()) w.Key("uninstall_secret").String(s.uninstall_secret);
  if (!dev.pause_secret.empty()) w.Key("pause_secret").String(dev.pause_secret);
  w.Key("config").BeginObject();
  if (s.fault != "missing_forward_proxy") w.Key("forward_proxy").String(s.forward_proxy);
  w.Key("hosts");
  if (s.hosts) {
    w.BeginArray();
    for (const auto& h : *s.hosts) w.String(h);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("ca_certificate_pem");
  s.ca_certificate_pem ? w.String(*s.ca_certificate_pem) : w.Null();
  w.Key("policy_public_key");
  s.policy_public_key ? w.String(*s.policy_public_key) : w.Null();
  w.EndObject();
  w.EndObject();
  return w.Take();
}

std::string BearerToken(const HttpRequest& req) {
  std::string h = req.Header("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (h.size() <= kScheme.size() || !EqualFoldAscii(std::string_view(h).substr(0, kScheme.size()), kScheme)) {
    return "";
  }
  return std::string(TrimSpace(std::string_view(h).substr(kScheme.size())));
}

bool NoneMatch(std::string_view if_none_match, std::string_view version) {
  if (TrimSpace(if_none_match) == "*") return true;
  for (const auto& part : Split(if_none_match, ',')) {
    std::string_view tag = TrimSpace(part);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
    if (!tag.empty() && tag == version) return true;
  }
  return false;
}

void AddPlatformRoutes(Router& router, State& state, const PolicySigner& signer) {
  router.Add("POST", std::string(kEnrollPath),
             SyncHandler([&state](const HttpRequest& r) { return EnrollByToken(state, r); }));
  router.Add("POST", std::string(kSignInEnrollPath),
             SyncHandler([&state](const HttpRequest& r) { return EnrollBySignIn(state, r); }));
  router.Add("GET", std::string(kPolicyPath),
             SyncHandler([&state, &signer](const HttpRequest& r) { return Policy(state, signer, r); }));
  router.Add("POST", std::string(kHeartbeatPath),
             SyncHandler([&state](const HttpRequest& r) { return Heartbeat(state, r); }));
}

}  // namespace ambertide::devcloud
