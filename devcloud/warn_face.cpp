#include "devcloud/warn_face.h"

#include <boost/json.hpp>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "devcloud/control_body.h"
#include "devcloud/platform_api.h"

namespace ambertide::devcloud {

namespace bj = boost::json;

namespace {

constexpr std::chrono::seconds kDefaultExpiry{600};
constexpr size_t kMinReason = 10;
constexpr size_t kMaxReason = 500;

HttpAnswer InvalidKey() {
  return PlatformErrorAnswer(401, "invalid_device_key", "Invalid or revoked device key");
}

HttpAnswer Refused(const PlatformRefusal& r) { return PlatformErrorAnswer(r.status, r.code, r.title); }

std::string NowText() { return FormatRFC3339Nano(std::chrono::system_clock::now()); }

// Code points of valid UTF-8 (a rough count is enough for the stand-in: continuation bytes are skipped).
size_t Characters(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

Status ParseRefusal(const bj::object& body, std::optional<PlatformRefusal>* out) {
  const bj::value* v = body.if_contains("refuse");
  if (v == nullptr) return Ok();
  if (v->is_null()) {
    *out = std::nullopt;
    return Ok();
  }
  PlatformRefusal r;
  int64_t status = r.status;
  json::ObjectDecoder d;
  d.Int("status", &status).String("code", &r.code).String("title", &r.title);
  if (auto st = d.Decode(*v); !st) return Fail(st.error().Wrap("refuse"));
  if (status < 100 || status > 599) return Fail("refuse: status must be 100 to 599");
  r.status = static_cast<int>(status);
  *out = std::move(r);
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

void WriteStrings(json::Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

}  // namespace

// ---- warnings ----

WarnDesk::WarnDesk(State& state, EventHub& hub, Clock now) : state_(state), hub_(hub), now_(std::move(now)) {}

std::string WarnDesk::ServedStatus(const Held& w) const {
  if (w.status == "pending" && Now() > w.expires_at) return "expired";
  return w.status;
}

HttpAnswer WarnDesk::Get(const HttpRequest& req) {
  auto device = AuthenticatedDeviceId(state_, req);
  if (!device) return InvalidKey();
  std::string id = ToLowerAscii(std::string_view(req.path).substr(kWarnsPrefix.size()));
  std::lock_guard lock(mu_);
  if (refuse_) return Refused(*refuse_);
  auto it = warnings_.find(id);
  if (id.find('/') != std::string::npos || it == warnings_.end() ||
      (!it->second.device_id.empty() && it->second.device_id != *device)) {
    return PlatformErrorAnswer(404, "warn_not_found", "No such warning");
  }
  Held& h = it->second;
  ++h.fetches;
  json::Writer w;
  w.BeginObject();
  w.Key("warn_id").String(h.warn_id);
  w.Key("app").String(h.app);
  w.Key("categories");
  WriteStrings(w, h.categories);
  w.Key("status").String(ServedStatus(h));
  w.Key("expires_at").String(FormatRFC3339Nano(h.expires_at));
  w.Key("allow_mask").Bool(h.allow_mask);
  w.Key("justification_required").Bool(h.justification_required);
  w.EndObject();
  return JsonAnswer(w.Take());
}

HttpAnswer WarnDesk::Ack(const HttpRequest& req) {
  auto device = AuthenticatedDeviceId(state_, req);
  if (!device) return InvalidKey();
  std::string_view rest = std::string_view(req.path).substr(kWarnsPrefix.size());
  if (!rest.ends_with("/ack")) return PlatformErrorAnswer(404, "not_found", "no route for " + req.path);
  std::string id = ToLowerAscii(rest.substr(0, rest.size() - 4));
  std::lock_guard lock(mu_);
  auto it = warnings_.find(id);
  bool found = id.find('/') == std::string::npos && it != warnings_.end() &&
               (it->second.device_id.empty() || it->second.device_id == *device);
  AckRecord record{.at = FormatRFC3339Nano(Now()), .body = req.body};
  auto answer = [&]() -> HttpAnswer {
    if (refuse_) return Refused(*refuse_);
    if (!found) return PlatformErrorAnswer(404, "warn_not_found", "No such warning");
    Held& h = it->second;
    if (ServedStatus(h) != "pending") {
      return PlatformErrorAnswer(409, "warn_not_pending", "The warning was answered or has expired");
    }
    std::string choice;
    std::string reason;
    auto v = json::Parse(req.body);
    json::ObjectDecoder d;
    d.String("choice", &choice).String("reason", &reason);
    bool readable = v && v->is_object() && d.Decode(*v, {.allow_unknown = true});
    std::string_view trimmed = TrimSpace(reason);
    bool valid =
        readable && (choice == "cancel" || (choice == "mask" && h.allow_mask) ||
                     (choice == "send" && (!h.justification_required || Characters(trimmed) >= kMinReason)));
    if (!valid || Characters(trimmed) > kMaxReason) {
      return PlatformErrorAnswer(422, "warn_acknowledge_invalid",
                                 "This answer is not accepted for the warning");
    }
    h.status = choice == "send" ? "sent" : choice == "mask" ? "masked" : "cancelled";
    json::Writer w;
    w.BeginObject();
    w.Key("warn_id").String(h.warn_id);
    w.Key("status").String(h.status);
    w.Key("expires_at").String(FormatRFC3339Nano(h.expires_at));
    w.EndObject();
    return JsonAnswer(w.Take());
  }();
  record.status = answer.status;
  if (answer.status != 200) {
    auto v = json::Parse(answer.body);
    const bj::value* code = v && v->is_object() ? v->get_object().if_contains("code") : nullptr;
    if (code != nullptr && code->is_string()) record.code = std::string(code->get_string());
  }
  if (found) it->second.acks.push_back(std::move(record));
  return answer;
}

std::string WarnDesk::ControlJson() const {
  std::lock_guard lock(mu_);
  return ControlJsonLocked();
}

std::string WarnDesk::ControlJsonLocked() const {
  json::Writer w;
  w.BeginObject();
  w.Key("refuse");
  WriteRefusal(w, refuse_);
  w.Key("warnings").BeginObject();
  for (const auto& [id, h] : warnings_) {
    w.Key(id).BeginObject();
    w.Key("acks").BeginArray();
    for (const auto& a : h.acks) {
      w.BeginObject().Key("at").String(a.at).Key("body").String(a.body).Key("code").String(a.code);
      w.Key("status").Int(a.status).EndObject();
    }
    w.EndArray();
    w.Key("allow_mask").Bool(h.allow_mask);
    w.Key("app").String(h.app);
    w.Key("categories");
    WriteStrings(w, h.categories);
    w.Key("device_id").String(h.device_id);
    w.Key("expires_at").String(FormatRFC3339Nano(h.expires_at));
    w.Key("fetches").Int(h.fetches);
    w.Key("justification_required").Bool(h.justification_required);
    w.Key("status").String(ServedStatus(h));
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  return w.Take();
}

HttpAnswer WarnDesk::ControlPost(const HttpRequest& req) {
  auto body = BodyObject(req, {"reset", "create", "remove", "refuse"});
  if (!body) return BadRequest(body.error());
  auto reset = BoolMember(*body, "reset");
  if (!reset) return BadRequest(reset.error());
  std::optional<PlatformRefusal> refuse;
  bool refuse_given = body->contains("refuse");
  if (auto st = ParseRefusal(*body, &refuse); !st) return BadRequest(st.error());
  std::vector<std::string> remove;
  if (const bj::value* v = body->if_contains("remove")) {
    auto ids = StringArray(*v, "remove");
    if (!ids) return BadRequest(ids.error());
    for (auto& id : *ids) remove.push_back(ToLowerAscii(id));
  }
  std::vector<std::pair<Held, bool>> created;  // the warning and whether to publish its event
  if (const bj::value* v = body->if_contains("create")) {
    if (!v->is_array()) return BadRequest(json::TypeError(*v, "create", "array of objects"));
    for (const auto& item : v->get_array()) {
      Held h;
      int64_t expires_in = kDefaultExpiry.count();
      std::string expires_at;
      bool event = false;
      json::ObjectDecoder d;
      d.String("warn_id", &h.warn_id)
          .String("app", &h.app)
          .StringList("categories", &h.categories)
          .String("status", &h.status)
          .Int("expires_in_seconds", &expires_in)
          .String("expires_at", &expires_at)
          .Bool("allow_mask", &h.allow_mask)
          .Bool("justification_required", &h.justification_required)
          .String("device_id", &h.device_id)
          .Bool("event", &event);
      if (auto st = d.Decode(item); !st) return BadRequest(st.error().Wrap("create"));
      if (h.warn_id.empty()) h.warn_id = NewUUID();
      h.warn_id = ToLowerAscii(h.warn_id);
      if (!expires_at.empty()) {
        auto t = ParseRFC3339(expires_at);
        if (!t) return BadRequest(Error("create: expires_at: not an RFC 3339 time"));
        h.expires_at = *t;
      } else {
        h.expires_at =
            std::chrono::time_point_cast<SystemTime::duration>(Now() + std::chrono::seconds(expires_in));
      }
      created.emplace_back(std::move(h), event);
    }
  }
  std::vector<bj::object> events;
  std::vector<std::string> ids;
  std::string device_for_events;
  {
    std::lock_guard lock(mu_);
    if (*reset) {
      warnings_.clear();
      refuse_.reset();
    }
    if (refuse_given) refuse_ = refuse;
    for (const auto& id : remove) warnings_.erase(id);
    for (auto& [h, event] : created) {
      ids.push_back(h.warn_id);
      if (event) {
        bj::array cats;
        for (const auto& c : h.categories) cats.emplace_back(c);
        // Published one by one below, each for its own device.
        events.push_back(bj::object{{"kind", "warn"},
                                    {"app", h.app},
                                    {"categories", std::move(cats)},
                                    {"warn_id", h.warn_id},
                                    {"device_id", h.device_id}});
      }
      std::string id = h.warn_id;
      warnings_[id] = std::move(h);
    }
  }
  for (auto& e : events) {
    std::string device(e.at("device_id").as_string());
    e.erase("device_id");
    hub_.Publish({std::move(e)}, device);
  }
  std::string doc = ControlJson();
  doc.pop_back();
  json::Writer w;
  WriteStrings(w, ids);
  return JsonAnswer(doc + ",\"created\":" + w.Take() + "}");
}

// ---- detection feedback ----

FeedbackDesk::FeedbackDesk(State& state, const EventHub& hub) : state_(state), hub_(hub) {}

HttpAnswer FeedbackDesk::Receive(const HttpRequest& req) {
  auto device = AuthenticatedDeviceId(state_, req);
  if (!device) return InvalidKey();
  std::string app;
  std::string comment;
  std::string event_id;
  std::string rule_key;
  auto v = json::Parse(req.body);
  json::ObjectDecoder d;
  d.String("app", &app)
      .String("comment", &comment)
      .String("event_id", &event_id)
      .String("rule_key", &rule_key);
  bool readable = v && v->is_object() && d.Decode(*v, {.allow_unknown = true});
  bool known = hub_.Known(event_id);
  std::lock_guard lock(mu_);
  HttpAnswer answer;
  if (refuse_) {
    answer = Refused(*refuse_);
  } else if (!readable || app.empty() || event_id.empty() || rule_key.empty()) {
    answer = PlatformErrorAnswer(400, "bad_request", "app, event_id and rule_key are required");
  } else if (!known && !known_.contains(event_id)) {
    answer = PlatformErrorAnswer(404, "detection_not_found", "No such detection");
  } else {
    answer = JsonAnswer("{}", 201);
  }
  received_.push_back(
      Received{.at = NowText(), .device_id = *device, .body = req.body, .status = answer.status});
  return answer;
}

std::string FeedbackDesk::ControlJson() const {
  std::lock_guard lock(mu_);
  json::Writer w;
  w.BeginObject();
  w.Key("known").BeginArray();
  for (const auto& k : known_) w.String(k);
  w.EndArray();
  w.Key("received").BeginArray();
  for (const auto& r : received_) {
    w.BeginObject().Key("at").String(r.at).Key("body").String(r.body).Key("device_id").String(r.device_id);
    w.Key("status").Int(r.status).EndObject();
  }
  w.EndArray();
  w.Key("refuse");
  WriteRefusal(w, refuse_);
  w.EndObject();
  return w.Take();
}

HttpAnswer FeedbackDesk::ControlPost(const HttpRequest& req) {
  auto body = BodyObject(req, {"reset", "known", "refuse"});
  if (!body) return BadRequest(body.error());
  auto reset = BoolMember(*body, "reset");
  if (!reset) return BadRequest(reset.error());
  std::optional<PlatformRefusal> refuse;
  bool refuse_given = body->contains("refuse");
  if (auto st = ParseRefusal(*body, &refuse); !st) return BadRequest(st.error());
  std::vector<std::string> known;
  if (const bj::value* v = body->if_contains("known")) {
    auto ids = StringArray(*v, "known");
    if (!ids) return BadRequest(ids.error());
    known = std::move(*ids);
  }
  {
    std::lock_guard lock(mu_);
    if (*reset) {
      received_.clear();
      known_.clear();
      refuse_.reset();
    }
    if (refuse_given) refuse_ = refuse;
    known_.insert(known.begin(), known.end());
  }
  return JsonAnswer(ControlJson());
}

void AddWarnRoutes(Router& api, Router& control, WarnDesk& desk) {
  api.AddPrefix("GET", std::string(kWarnsPrefix),
                Handler([&desk](const HttpRequest& r, Reply reply) { reply(desk.Get(r)); }));
  api.AddPrefix("POST", std::string(kWarnsPrefix),
                Handler([&desk](const HttpRequest& r, Reply reply) { reply(desk.Ack(r)); }));
  control.Add("GET", "/control/warns",
              SyncHandler([&desk](const HttpRequest&) { return JsonAnswer(desk.ControlJson()); }));
  control.Add("POST", "/control/warns",
              SyncHandler([&desk](const HttpRequest& r) { return desk.ControlPost(r); }));
}

void AddFeedbackRoutes(Router& api, Router& control, FeedbackDesk& desk) {
  api.Add("POST", std::string(kFeedbackPath),
          SyncHandler([&desk](const HttpRequest& r) { return desk.Receive(r); }));
  control.Add("GET", "/control/feedback",
              SyncHandler([&desk](const HttpRequest&) { return JsonAnswer(desk.ControlJson()); }));
  control.Add("POST", "/control/feedback",
              SyncHandler([&desk](const HttpRequest& r) { return desk.ControlPost(r); }));
}

}  // namespace ambertide::devcloud
