#include "devcloud/platform_control.h"

#include <algorithm>
#include <boost/json.hpp>
#include <functional>
#include <span>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "devcloud/control_body.h"
#include "devcloud/platform_api.h"

namespace ambertide::devcloud {

namespace bj = boost::json;

namespace {

Result<bj::object> Object(const bj::value& v, std::string_view key) {
  if (!v.is_object()) return Fail(json::TypeError(v, key, "object"));
  return v.as_object();
}

// A fault name from the allowed list, or null/"" for none.
Status FaultName(const bj::object& o, std::span<const std::string_view> allowed, std::string* out) {
  const bj::value* v = o.if_contains("fault");
  if (v == nullptr) return Ok();
  if (v->is_null()) {
    out->clear();
    return Ok();
  }
  if (!v->is_string()) return Fail(json::TypeError(*v, "fault", "string or null"));
  std::string name(v->as_string());
  if (!name.empty() && std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
    std::vector<std::string> names(allowed.begin(), allowed.end());
    return Fail("fault: " + Quote(name) + " is not one of " + Join(names, ", "));
  }
  *out = std::move(name);
  return Ok();
}

Status Refusal(const bj::object& o, std::optional<PlatformRefusal>* out) {
  const bj::value* v = o.if_contains("refuse");
  if (v == nullptr) return Ok();
  if (v->is_null()) {
    *out = std::nullopt;
    return Ok();
  }
  PlatformRefusal r;
  int64_t status = r.status;
  json::ObjectDecoder dec;
  dec.Int("status", &status).String("code", &r.code).String("title", &r.title);
  if (auto st = dec.Decode(*v); !st) return Fail(st.error().Wrap("refuse"));
  if (status < 100 || status > 599) return Fail("refuse: status must be 100 to 599");
  r.status = static_cast<int>(status);
  *out = std::move(r);
  return Ok();
}

// {"set":[..],"add":[..],"remove":[..]} on a set of non-empty strings.
Status EditSet(const bj::object& body, std::string_view member, std::set<std::string, std::less<>>* target) {
  const bj::value* v = body.if_contains(member);
  if (v == nullptr) return Ok();
  if (!v->is_object()) return Fail(json::TypeError(*v, member, "object"));
  std::set<std::string, std::less<>> next = *target;
  for (std::string_view op : {"set", "add", "remove"}) {
    const bj::value* list = v->as_object().if_contains(op);
    if (list == nullptr) continue;
    auto items = StringArray(*list, op);
    if (!items) return Fail(items.error().Wrap(member));
    if (op == "set") next.clear();
    for (auto& s : *items) {
      if (s.empty()) return Fail(std::string(member) + ": empty entry");
      if (op == "remove") {
        next.erase(s);
      } else {
        next.insert(std::move(s));
      }
    }
  }
  *target = std::move(next);
  return Ok();
}

// {"set":{k:v},"add":{..},"remove":[k]} on a map of non-empty names to strings.
Status EditMap(const bj::object& body, std::string_view member,
               std::map<std::string, std::string, std::less<>>* target) {
  const bj::value* v = body.if_contains(member);
  if (v == nullptr) return Ok();
  if (!v->is_object()) return Fail(json::TypeError(*v, member, "object"));
  auto next = *target;
  for (std::string_view op : {"set", "add"}) {
    const bj::value* entries = v->as_object().if_contains(op);
    if (entries == nullptr) continue;
    if (!entries->is_object()) return Fail(json::TypeError(*entries, op, "object"));
    if (op == "set") next.clear();
    for (const auto& [k, e] : entries->as_object()) {
      if (k.empty()) return Fail(std::string(member) + ": empty name");
      if (!e.is_string()) return Fail(json::TypeError(e, k, "string"));
      next[std::string(k)] = std::string(e.as_string());
    }
  }
  if (const bj::value* list = v->as_object().if_contains("remove")) {
    auto names = StringArray(*list, "remove");
    if (!names) return Fail(names.error().Wrap(member));
    for (const auto& n : *names) next.erase(n);
  }
  *target = std::move(next);
  return Ok();
}

void WriteRefusal(json::Writer& w, const std::optional<PlatformRefusal>& r) {
  if (!r) {
    w.Null();
    return;
  }
  w.BeginObject().Key("code").String(r->code).Key("status").Int(r->status).Key("title").String(r->title);
  w.EndObject();
}

void WriteOptionalString(json::Writer& w, const std::optional<std::string>& s) {
  s ? w.String(*s) : w.Null();
}

// ---- enroll ----

HttpAnswer EnrollPost(State& state, const HttpRequest& req) {
  auto body = BodyObject(req, {"tokens", "access_tokens", "forward_proxy", "hosts", "ca_certificate_pem",
                               "policy_public_key", "uninstall_secret", "fault", "refuse"});
  if (!body) return BadRequest(body.error());
  return state.With([&](StateData& d) {
    EnrollSettings next = d.enroll;
    Status st = EditSet(*body, "tokens", &next.tokens);
    if (st) st = EditMap(*body, "access_tokens", &next.access_tokens);
    if (st) st = PlainString(*body, "forward_proxy", &next.forward_proxy);
    if (st) {
      if (const bj::value* v = body->if_contains("hosts")) {
        if (v->is_null()) {
          next.hosts = std::nullopt;
        } else if (auto hosts = StringArray(*v, "hosts"); hosts) {
          next.hosts = std::move(*hosts);
        } else {
          st = Fail(hosts.error());
        }
      }
    }
    if (st) st = OptionalString(*body, "ca_certificate_pem", &next.ca_certificate_pem);
    if (st) st = OptionalString(*body, "policy_public_key", &next.policy_public_key);
    if (st) st = PlainString(*body, "uninstall_secret", &next.uninstall_secret);
    if (st) st = FaultName(*body, kEnrollFaults, &next.fault);
    if (st) st = Refusal(*body, &next.refuse);
    if (!st) return BadRequest(st.error());
    d.enroll = std::move(next);
    return JsonAnswer(EnrollControlJson(d));
  });
}

// ---- devices ----

HttpAnswer DevicesPost(State& state, const HttpRequest& req) {
  auto body = BodyObject(req, {"add", "revoke", "restore", "remove"});
  if (!body) return BadRequest(body.error());
  return state.With([&](StateData& d) {
    StateData next = d;
    auto apply = [&]() -> Status {
      if (const bj::value* v = body->if_contains("add")) {
        auto added = Object(*v, "add");
        if (!added) return Fail(added.error());
        for (const auto& [id, key] : *added) {
          if (!key.is_string()) return Fail(json::TypeError(key, id, "device key"));
          Device dev;
          dev.id = std::string(id);
          dev.key = std::string(key.as_string());
          dev.via = "control";
          if (auto st = AddDevice(next, std::move(dev)); !st) return st;
        }
      }
      for (auto [member, revoked] : {std::pair{"revoke", true}, std::pair{"restore", false}}) {
        const bj::value* v = body->if_contains(member);
        if (v == nullptr) continue;
        auto names = StringArray(*v, member);
        if (!names) return Fail(names.error());
        for (const auto& n : *names) {
          if (auto st = SetRevoked(next, n, revoked); !st) return Fail(st.error().Wrap(member));
        }
      }
      if (const bj::value* v = body->if_contains("remove")) {
        auto names = StringArray(*v, "remove");
        if (!names) return Fail(names.error());
        for (const auto& n : *names) {
          auto it = next.devices.find(n);
          if (it == next.devices.end()) return Fail("remove: no device " + Quote(n));
          next.keys.erase(it->second.key);
          next.devices.erase(it);
        }
      }
      return Ok();
    };
    if (auto st = apply(); !st) return BadRequest(st.error());
    d = std::move(next);
    return JsonAnswer(DevicesJson(d));
  });
}

// ---- policy ----

HttpAnswer PolicyPost(State& state, const HttpRequest& req) {
  auto body = BodyObject(req, {"fault", "document", "replace", "revision", "version", "bump"});
  if (!body) return BadRequest(body.error());
  std::optional<bj::object> document;
  std::optional<int64_t> revision;
  std::optional<std::string> version;
  if (const bj::value* v = body->if_contains("document")) {
    auto o = Object(*v, "document");
    if (!o) return BadRequest(o.error());
    document = std::move(*o);
  }
  if (const bj::value* v = body->if_contains("revision")) {
    if (!v->is_int64() || v->as_int64() < 0)
      return BadRequest(Error("revision: must be a non-negative integer"));
    revision = v->as_int64();
  }
  if (const bj::value* v = body->if_contains("version")) {
    if (!v->is_string() || v->as_string().empty())
      return BadRequest(Error("version: must be a non-empty string"));
    version = std::string(v->as_string());
  }
  auto replace = BoolMember(*body, "replace");
  if (!replace) return BadRequest(replace.error());
  auto bump = BoolMember(*body, "bump");
  if (!bump) return BadRequest(bump.error());
  return state.With([&](StateData& d) {
    std::string fault = d.policy.fault;
    if (auto st = FaultName(*body, kPolicyFaults, &fault); !st) return BadRequest(st.error());
    d.policy.fault = std::move(fault);
    if (document || revision || version || *bump)
      ChangePolicy(d.policy, document, *replace, revision, version);
    return JsonAnswer(PolicyControlJson(d));
  });
}

// ---- heartbeat ----

HttpAnswer HeartbeatPost(State& state, const HttpRequest& req) {
  auto body = BodyObject(req, {"reset", "answer", "replace", "remove", "once", "refuse"});
  if (!body) return BadRequest(body.error());
  return state.With([&](StateData& d) {
    HeartbeatSettings next = d.heartbeat;
    auto apply = [&]() -> Status {
      auto reset = BoolMember(*body, "reset");
      if (!reset) return Fail(reset.error());
      if (*reset) {
        next.answer.clear();
        next.once.clear();
        next.refuse.reset();
      }
      auto replace = BoolMember(*body, "replace");
      if (!replace) return Fail(replace.error());
      if (const bj::value* v = body->if_contains("answer")) {
        auto o = Object(*v, "answer");
        if (!o) return Fail(o.error());
        if (*replace) next.answer.clear();
        for (const auto& [k, e] : *o) next.answer[k] = e;
      }
      if (const bj::value* v = body->if_contains("remove")) {
        auto names = StringArray(*v, "remove");
        if (!names) return Fail(names.error());
        for (const auto& n : *names) next.answer.erase(n);
      }
      if (const bj::value* v = body->if_contains("once")) {
        auto o = Object(*v, "once");
        if (!o) return Fail(o.error());
        for (const auto& [k, e] : *o) next.once[k] = e;
      }
      return Refusal(*body, &next.refuse);
    };
    if (auto st = apply(); !st) return BadRequest(st.error());
    d.heartbeat = std::move(next);
    return JsonAnswer(HeartbeatControlJson(d));
  });
}

void AddPair(Router& router, State& state, std::string path, std::string (*get)(const StateData&),
             HttpAnswer (*post)(State&, const HttpRequest&)) {
  router.Add("GET", path, SyncHandler([&state, get](const HttpRequest&) {
               return JsonAnswer(state.With([get](const StateData& d) { return get(d); }));
             }));
  router.Add("POST", path, SyncHandler([&state, post](const HttpRequest& r) { return post(state, r); }));
}

}  // namespace

std::string EnrollControlJson(const StateData& d) {
  const EnrollSettings& s = d.enroll;
  json::Writer w;
  w.BeginObject();
  w.Key("accepted").Int(s.accepted);
  w.Key("access_tokens").BeginObject();
  for (const auto& [token, email] : s.access_tokens) w.Key(token).String(email);
  w.EndObject();
  w.Key("ca_certificate_pem");
  WriteOptionalString(w, s.ca_certificate_pem);
  w.Key("fault").String(s.fault);
  w.Key("forward_proxy").String(s.forward_proxy);
  w.Key("hosts");
  if (s.hosts) {
    w.BeginArray();
    for (const auto& h : *s.hosts) w.String(h);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("policy_public_key");
  WriteOptionalString(w, s.policy_public_key);
  w.Key("refuse");
  WriteRefusal(w, s.refuse);
  w.Key("refused").Int(s.refused);
  w.Key("tokens").BeginArray();
  for (const auto& t : s.tokens) w.String(t);
  w.EndArray();
  w.Key("uninstall_secret").String(s.uninstall_secret);
  w.EndObject();
  return w.Take();
}

std::string DevicesJson(const StateData& d) {
  json::Writer w;
  w.BeginObject().Key("devices").BeginObject();
  for (const auto& [id, dev] : d.devices) {
    w.Key(id).BeginObject();
    w.Key("agent_version").String(dev.agent_version);
    w.Key("enrolled_at").String(dev.enrolled_at);
    w.Key("heartbeats").Int(dev.heartbeats);
    w.Key("hostname").String(dev.hostname);
    w.Key("key").String(dev.key);
    w.Key("last_heartbeat_at").String(dev.last_heartbeat_at);
    w.Key("last_report");
    // Recorded only after it parsed as a JSON object.
    dev.last_report.empty() ? w.Null() : w.Raw(dev.last_report);
    w.Key("organization").String(dev.organization);
    w.Key("os").String(dev.os);
    w.Key("revoked").Bool(dev.revoked);
    w.Key("user_email").String(dev.user_email);
    w.Key("via").String(dev.via);
    w.EndObject();
  }
  w.EndObject().EndObject();
  return w.Take();
}

std::string PolicyControlJson(const StateData& d) {
  const PolicyState& p = d.policy;
  json::Writer w;
  w.BeginObject();
  w.Key("document").Value(p.current.document);
  w.Key("fault").String(p.fault);
  w.Key("history").BeginArray();
  for (const auto& h : p.history) {
    w.BeginObject().Key("revision").Int(h.revision).Key("version").String(h.version).EndObject();
  }
  w.EndArray();
  w.Key("not_modified").Int(p.not_modified);
  w.Key("public_key").String(p.public_key);
  w.Key("revision").Int(p.current.revision);
  w.Key("served").Int(p.served);
  w.Key("served_version").String(ServedPolicyVersion(p));
  w.Key("version").String(p.current.version);
  w.EndObject();
  return w.Take();
}

std::string HeartbeatControlJson(const StateData& d) {
  const HeartbeatSettings& h = d.heartbeat;
  json::Writer w;
  w.BeginObject();
  w.Key("answer").Value(h.answer);
  w.Key("last");
  auto it = d.devices.find(h.last_device_id);
  if (it == d.devices.end() || it->second.last_report.empty()) {
    w.Null();
  } else {
    w.BeginObject();
    w.Key("at").String(it->second.last_heartbeat_at);
    w.Key("device_id").String(it->first);
    w.Key("report").Raw(it->second.last_report);
    w.EndObject();
  }
  w.Key("once").Value(h.once);
  w.Key("received").Int(h.received);
  w.Key("refuse");
  WriteRefusal(w, h.refuse);
  w.EndObject();
  return w.Take();
}

void AddPlatformControlRoutes(Router& router, State& state) {
  AddPair(router, state, "/control/enroll", EnrollControlJson, EnrollPost);
  AddPair(router, state, "/control/devices", DevicesJson, DevicesPost);
  AddPair(router, state, "/control/policy", PolicyControlJson, PolicyPost);
  AddPair(router, state, "/control/heartbeat", HeartbeatControlJson, HeartbeatPost);
}

}  // namespace ambertide::devcloud
