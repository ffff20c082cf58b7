#include "devcloud/control_api.h"

#include <boost/json.hpp>
#include <memory>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "devcloud/control_body.h"

namespace ambertide::devcloud {

namespace bj = boost::json;

namespace {

void WriteFault(json::Writer& w, const Fault& f) {
  w.BeginObject()
      .Key("down")
      .Bool(f.down)
      .Key("early_data")
      .String(f.early_data)
      .Key("garbage")
      .Bool(f.garbage)
      .Key("refuse");
  if (f.refuse) {
    w.BeginObject()
        .Key("body")
        .String(f.refuse->body)
        .Key("content_type")
        .String(f.refuse->content_type)
        .Key("retry_after")
        .String(f.refuse->retry_after)
        .Key("status")
        .Int(f.refuse->status)
        .EndObject();
  } else {
    w.Null();
  }
  w.Key("slow_ms").Int(f.slow_ms).EndObject();
}

void WriteKeys(json::Writer& w, const StateData& d) {
  w.BeginArray();
  for (const auto& k : d.keys) w.String(k);
  w.EndArray();
}

void WriteApps(json::Writer& w, const StateData& d) {
  w.BeginObject();
  for (const auto& [host, b] : d.apps) {
    w.Key(host).BeginObject();
    w.Key("alternative").String(b.alternative).Key("app").String(b.app).Key("app_key").String(b.app_key);
    w.EndObject();
  }
  w.EndObject();
}

void WriteHosts(json::Writer& w, const StateData& d) {
  w.BeginObject();
  for (const auto& [from, to] : d.routes) w.Key(from).String(to);
  w.EndObject();
}

void WriteFaults(json::Writer& w, const StateData& d) {
  w.BeginObject();
  for (const auto& [face, f] : d.faults) {
    w.Key(face);
    WriteFault(w, f);
  }
  w.EndObject();
}

Result<AppBlock> ParseAppBlock(const bj::value& v, std::string_view host) {
  if (!v.is_object()) return Fail(json::TypeError(v, host, "object"));
  const auto& o = v.as_object();
  AppBlock b;
  auto app = StringMember(o, "app");
  if (!app) return Fail(app.error());
  auto key = StringMember(o, "app_key");
  if (!key) return Fail(key.error());
  auto alt = StringMember(o, "alternative");
  if (!alt) return Fail(alt.error());
  return AppBlock{*app, *key, *alt};
}

// Applies "set", "add" and "remove" of a body to a map; parse(value, key) makes an entry.
template <class Map, class Parse>
Status ApplyMapEdit(const bj::object& body, Map& target, Parse parse,
                    std::string (*key_of)(std::string_view)) {
  Map next = target;
  for (std::string_view member : {"set", "add"}) {
    const bj::value* v = body.if_contains(member);
    if (v == nullptr) continue;
    if (!v->is_object()) return Fail(json::TypeError(*v, member, "object"));
    if (member == "set") next.clear();
    for (const auto& [k, e] : v->as_object()) {
      std::string key = key_of(k);
      if (key.empty()) return Fail(std::string(member) + ": empty name");
      auto entry = parse(e, k);
      if (!entry) return Fail(entry.error());
      next[key] = std::move(*entry);
    }
  }
  if (const bj::value* v = body.if_contains("remove")) {
    auto names = StringArray(*v, "remove");
    if (!names) return Fail(names.error());
    for (const auto& n : *names) next.erase(key_of(n));
  }
  target = std::move(next);
  return Ok();
}

std::string HostKey(std::string_view h) { return NormalizeHost(h); }
std::string RouteKeyOf(std::string_view h) { return RouteKey(h); }

HttpAnswer Keys(State& state, const HttpRequest& req) {
  auto body = BodyObject(req);
  if (!body) return BadRequest(body.error());
  std::vector<std::string> set;
  std::vector<std::string> add;
  std::vector<std::string> remove;
  bool has_set = false;
  for (auto [member, out] : {std::pair{"set", &set}, std::pair{"add", &add}, std::pair{"remove", &remove}}) {
    const bj::value* v = body->if_contains(member);
    if (v == nullptr) continue;
    auto list = StringArray(*v, member);
    if (!list) return BadRequest(list.error());
    for (const auto& k : *list) {
      if (k.empty()) return ErrorAnswer(400, "bad_request", std::string(member) + ": empty key");
    }
    *out = std::move(*list);
    if (out == &set) has_set = true;
  }
  return state.With([&](StateData& d) {
    if (has_set) d.keys.clear();
    d.keys.insert(set.begin(), set.end());
    d.keys.insert(add.begin(), add.end());
    for (const auto& k : remove) d.keys.erase(k);
    json::Writer w;
    w.BeginObject().Key("keys");
    WriteKeys(w, d);
    w.EndObject();
    return JsonAnswer(w.Take());
  });
}

HttpAnswer Apps(State& state, const HttpRequest& req) {
  auto body = BodyObject(req);
  if (!body) return BadRequest(body.error());
  return state.With([&](StateData& d) {
    if (auto st = ApplyMapEdit(*body, d.apps, ParseAppBlock, HostKey); !st) return BadRequest(st.error());
    json::Writer w;
    w.BeginObject().Key("apps");
    WriteApps(w, d);
    w.EndObject();
    return JsonAnswer(w.Take());
  });
}

HttpAnswer Hosts(State& state, const HttpRequest& req) {
  auto body = BodyObject(req);
  if (!body) return BadRequest(body.error());
  auto parse = [](const bj::value& v, std::string_view key) -> Result<std::string> {
    if (!v.is_string() || v.as_string().empty()) return Fail(json::TypeError(v, key, "address"));
    return std::string(v.as_string());
  };
  return state.With([&](StateData& d) {
    if (auto st = ApplyMapEdit(*body, d.routes, parse, RouteKeyOf); !st) return BadRequest(st.error());
    json::Writer w;
    w.BeginObject().Key("hosts");
    WriteHosts(w, d);
    w.EndObject();
    return JsonAnswer(w.Take());
  });
}

struct FaultEdit {
  std::string face = "proxy";
  bool reset = false;
  std::optional<bool> down;
  std::optional<int64_t> slow_ms;
  std::optional<bool> garbage;
  std::optional<std::optional<Refusal>> refuse;
  std::optional<std::string> early_data;
  bool drop = false;
};

Result<Refusal> ParseRefusal(const bj::value& v) {
  Refusal r;
  r.body.clear();
  int64_t status = r.status;
  json::ObjectDecoder dec;
  dec.Int("status", &status)
      .String("content_type", &r.content_type)
      .String("retry_after", &r.retry_after)
      .String("body", &r.body);
  if (auto st = dec.Decode(v); !st) return Fail(st.error().Wrap("refuse"));
  if (status < 100 || status > 599) return Fail("refuse: status must be 100 to 599");
  r.status = static_cast<int>(status);
  return r;
}

Result<FaultEdit> ParseFaultEdit(const bj::object& body) {
  FaultEdit e;
  for (const auto& [k, v] : body) {
    std::string_view key = k;
    auto want_bool = [&](std::optional<bool>* out) -> Status {
      if (!v.is_bool()) return Fail(json::TypeError(v, key, "bool"));
      *out = v.as_bool();
      return Ok();
    };
    Status st = Ok();
    if (key == "face") {
      if (!v.is_string()) return Fail(json::TypeError(v, key, "string"));
      e.face = std::string(v.as_string());
    } else if (key == "reset" || key == "drop") {
      if (!v.is_bool()) return Fail(json::TypeError(v, key, "bool"));
      (key == "reset" ? e.reset : e.drop) = v.as_bool();
    } else if (key == "down") {
      st = want_bool(&e.down);
    } else if (key == "garbage") {
      st = want_bool(&e.garbage);
    } else if (key == "slow_ms") {
      if (!v.is_int64() || v.as_int64() < 0) return Fail("slow_ms: must be a non-negative integer");
      e.slow_ms = v.as_int64();
    } else if (key == "early_data") {
      if (!v.is_string()) return Fail(json::TypeError(v, key, "string"));
      e.early_data = std::string(v.as_string());
    } else if (key == "refuse") {
      if (v.is_null()) {
        e.refuse = std::optional<Refusal>();
      } else {
        auto r = ParseRefusal(v);
        if (!r) return Fail(r.error());
        e.refuse = std::optional<Refusal>(std::move(*r));
      }
    } else {
      return Fail("unknown member " + std::string(key));
    }
    if (!st) return Fail(st.error());
  }
  return e;
}

std::string FaultAnswerBody(const std::string& face, const Fault& f) {
  json::Writer w;
  w.BeginObject().Key("face").String(face).Key("fault");
  WriteFault(w, f);
  w.EndObject();
  return w.Take();
}

void FaultRoute(State& state, FaceControl& faces, const HttpRequest& req, Reply reply) {
  auto body = BodyObject(req);
  if (!body) return reply(BadRequest(body.error()));
  auto edit = ParseFaultEdit(*body);
  if (!edit) return reply(BadRequest(edit.error()));
  if (!faces.HasFace(edit->face)) {
    return reply(ErrorAnswer(404, "unknown_face", "no face named " + edit->face + " takes faults"));
  }
  auto [was_down, now] = state.With([&](StateData& d) {
    Fault& f = d.faults[edit->face];
    bool before = f.down;
    if (edit->reset) f = Fault{};
    if (edit->down) f.down = *edit->down;
    if (edit->slow_ms) f.slow_ms = *edit->slow_ms;
    if (edit->garbage) f.garbage = *edit->garbage;
    if (edit->refuse) f.refuse = *edit->refuse;
    if (edit->early_data) f.early_data = *edit->early_data;
    return std::pair{before, f};
  });
  std::string face = edit->face;
  if (edit->drop) faces.DropConnections(face);
  if (was_down == now.down) return reply(JsonAnswer(FaultAnswerBody(face, now)));
  auto done = [&state, face, now, want_down = now.down, reply](Status st) {
    if (!st) {
      // The listener stays as it was; say so in the state too.
      state.With([&](StateData& d) { d.faults[face].down = !want_down; });
      return reply(ErrorAnswer(500, "listen_failed", st.error().text()));
    }
    reply(JsonAnswer(FaultAnswerBody(face, now)));
  };
  faces.SetListening(face, !now.down, std::move(done));
}

}  // namespace

std::string StatsJson(const StateData& d) {
  const ProxyStats& p = d.proxy;
  const OriginStats& o = d.origin;
  json::Writer w;
  w.BeginObject();
  w.Key("origin").BeginObject();
  w.Key("last_host").String(o.last_host);
  w.Key("last_server_name").String(o.last_server_name);
  w.Key("last_target").String(o.last_target);
  w.Key("requests").Int(o.requests);
  w.EndObject();
  w.Key("proxy").BeginObject();
  w.Key("bytes_down").Int(p.bytes_down);
  w.Key("bytes_up").Int(p.bytes_up);
  w.Key("connects").Int(p.connects);
  w.Key("dial_failures").Int(p.dial_failures);
  w.Key("last_proxy_authorization").String(p.last_proxy_authorization);
  w.Key("last_target").String(p.last_target);
  w.Key("last_user_agent").String(p.last_user_agent);
  w.Key("refused_app").Int(p.refused_app);
  w.Key("refused_key").Int(p.refused_key);
  w.Key("refused_other").Int(p.refused_other);
  w.Key("tunnels_active").Int(p.tunnels_active);
  w.Key("tunnels_opened").Int(p.tunnels_opened);
  w.EndObject();
  w.EndObject();
  return w.Take();
}

std::string StateJson(const StateData& d) {
  json::Writer w;
  w.BeginObject();
  w.Key("apps");
  WriteApps(w, d);
  w.Key("faults");
  WriteFaults(w, d);
  w.Key("hosts");
  WriteHosts(w, d);
  w.Key("keys");
  WriteKeys(w, d);
  w.EndObject();
  return w.Take();
}

void AddControlRoutes(Router& router, State& state, FaceControl& faces) {
  router.Add("GET", "/control/health",
             SyncHandler([](const HttpRequest&) { return JsonAnswer(R"({"status":"ok"})"); }));
  router.Add("GET", "/control/state", SyncHandler([&state](const HttpRequest&) {
               return JsonAnswer(state.With([](const StateData& d) { return StateJson(d); }));
             }));
  router.Add("GET", "/control/stats", SyncHandler([&state](const HttpRequest&) {
               return JsonAnswer(state.With([](const StateData& d) { return StatsJson(d); }));
             }));
  router.Add("POST", "/control/stats/reset", SyncHandler([&state](const HttpRequest&) {
               return JsonAnswer(state.With([](StateData& d) {
                 int64_t active = d.proxy.tunnels_active;
                 d.proxy = ProxyStats{};
                 d.proxy.tunnels_active = active;
                 d.origin = OriginStats{};
                 return StatsJson(d);
               }));
             }));
  router.Add("POST", "/control/keys", SyncHandler([&state](const HttpRequest& r) { return Keys(state, r); }));
  router.Add("POST", "/control/apps", SyncHandler([&state](const HttpRequest& r) { return Apps(state, r); }));
  router.Add("POST", "/control/hosts",
             SyncHandler([&state](const HttpRequest& r) { return Hosts(state, r); }));
  router.Add("POST", "/control/fault", Handler([&state, &faces](const HttpRequest& r, Reply reply) {
               FaultRoute(state, faces, r, std::move(reply));
             }));
}

}  // namespace ambertide::devcloud
