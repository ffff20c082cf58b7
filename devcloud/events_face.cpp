#include "devcloud/events_face.h"

#include <openssl/rand.h>

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "base/time.h"
#include "devcloud/control_body.h"
#include "devcloud/platform_api.h"

namespace ambertide::devcloud {

namespace bj = boost::json;

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space and "%XX" a byte; a broken escape stays as it is.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of key in a query; nullopt when absent.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  for (const auto& part : Split(query, '&')) {
    size_t eq = part.find('=');
    std::string name = Unescape(std::string_view(part).substr(0, eq));
    if (name != key) continue;
    return eq == std::string::npos ? std::string() : Unescape(std::string_view(part).substr(eq + 1));
  }
  return std::nullopt;
}

std::optional<int64_t> NonNegative(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

std::string Now() { return FormatRFC3339Nano(std::chrono::system_clock::now()); }

HttpAnswer FaultAnswer(std::string_view fault) {
  if (fault == "unavailable") return PlatformErrorAnswer(503, "events_unavailable", "No event service");
  if (fault == "not_found") return PlatformErrorAnswer(404, "not_found", "No event service");
  if (fault == "server_error") return PlatformErrorAnswer(500, "internal_error", "Internal error");
  if (fault == "malformed") return JsonAnswer(R"({"events":[{"id":)");
  json::Writer w;
  // In front, so that an agent reading only its limit sees an unfinished object.
  w.BeginObject().Key("padding").String(std::string(kEventsAnswerLimit, 'x'));
  w.Key("events").BeginArray().EndArray().Key("cursor").String("0").EndObject();
  return JsonAnswer(w.Take());
}

}  // namespace

std::string NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // Only when OpenSSL cannot seed itself: the clock still gives distinct values.
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    for (size_t i = 0; i < sizeof b; ++i) b[i] = static_cast<unsigned char>(now >> ((i % 8) * 8));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // variant 1
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < sizeof b; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

std::optional<std::string> AuthenticatedDeviceId(State& state, const HttpRequest& req) {
  std::string key = BearerToken(req);
  if (key.empty()) return std::nullopt;
  return state.With([&](const StateData& d) -> std::optional<std::string> {
    const Device* dev = d.DeviceByKey(key);
    if (dev == nullptr || dev->revoked) return std::nullopt;
    return dev->id;
  });
}

EventHub::EventHub(State& state, Options opts) : state_(state) {
  if (opts.timer) timer_ = std::thread([this] { TimerLoop(); });
}

EventHub::~EventHub() { Close(); }

std::optional<HttpAnswer> EventHub::AnswerLocked(const std::string& device_id, bool control, int64_t after,
                                                 bool empty_ok) const {
  json::Writer w;
  w.BeginObject().Key("events").BeginArray();
  bool any = false;
  for (const auto& e : log_) {
    if (e.position <= after) continue;
    if (!e.device_id.empty() && e.device_id != device_id) continue;
    if (e.control && !control) continue;
    w.Raw(e.json);
    any = true;
  }
  if (!any && !empty_ok) return std::nullopt;
  w.EndArray().Key("cursor").String(std::to_string(last_)).EndObject();
  return JsonAnswer(w.Take());
}

void EventHub::Poll(const HttpRequest& req, Reply reply) {
  std::optional<std::string> device_id = AuthenticatedDeviceId(state_, req);
  if (!device_id) {
    reply(PlatformErrorAnswer(401, "invalid_device_key", "Invalid or revoked device key"));
    return;
  }
  std::optional<std::string> after_text = QueryValue(req.query, "after");
  std::optional<std::string> wait_text = QueryValue(req.query, "wait");
  std::optional<std::string> control_text = QueryValue(req.query, "control");
  std::string fault;
  {
    std::lock_guard lock(mu_);
    ++polls_;
    last_poll_ = LastPoll{.query = req.query,
                          .device_id = *device_id,
                          .after = after_text.value_or(""),
                          .wait = wait_text.value_or(""),
                          .control = control_text.value_or("")};
    fault = fault_;
  }
  if (!fault.empty()) {
    reply(FaultAnswer(fault));
    return;
  }
  std::optional<int64_t> after = after_text && !after_text->empty() ? NonNegative(*after_text) : int64_t{0};
  std::optional<int64_t> wait = wait_text && !wait_text->empty() ? NonNegative(*wait_text) : int64_t{0};
  if (!after || !wait) {
    reply(PlatformErrorAnswer(400, "bad_request", "after and wait must be non-negative integers"));
    return;
  }
  bool control = control_text == "1";
  std::optional<HttpAnswer> answer;
  {
    std::lock_guard lock(mu_);
    // The first poll (no cursor) learns the cursor at once; a cursor of 0 is a real position (nothing
    // published yet) and is held like any other. A cursor past the end comes from before a restart: start
    // afresh.
    bool first = !after_text || after_text->empty();
    if (*after > last_) {
      after = 0;
      first = true;
    }
    bool at_once = first || *wait == 0 || closed_;
    answer = AnswerLocked(*device_id, control, *after, at_once);
    if (!answer) {
      auto hold = std::min<std::chrono::seconds>(std::chrono::seconds(*wait), kMaxHold);
      waiters_.push_back(Waiter{.device_id = *device_id,
                                .control = control,
                                .after = *after,
                                .deadline = std::chrono::steady_clock::now() + hold,
                                .reply = std::move(reply)});
    }
  }
  if (answer) {
    reply(std::move(*answer));
  } else {
    cv_.notify_all();
  }
}

std::vector<std::string> EventHub::Publish(std::vector<bj::object> events, const std::string& device_id) {
  std::vector<std::string> ids;
  std::vector<std::pair<Reply, HttpAnswer>> ready;
  {
    std::lock_guard lock(mu_);
    for (auto& e : events) {
      if (!e.contains("id")) e["id"] = NewUUID();
      if (!e.contains("occurred_at")) e["occurred_at"] = Now();
      const bj::value& id = e.at("id");
      ids.push_back(id.is_string() ? std::string(id.get_string()) : json::Write(id));
      known_.insert(ids.back());
      const bj::value* kind = e.if_contains("kind");
      log_.push_back(Entry{.position = ++last_,
                           .device_id = device_id,
                           .control = kind != nullptr && kind->is_string() && kind->get_string() == "control",
                           .json = json::Write(e)});
      if (log_.size() > kEventsRetained) log_.pop_front();
    }
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (auto answer = AnswerLocked(it->device_id, it->control, it->after, false)) {
        ready.emplace_back(std::move(it->reply), std::move(*answer));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [reply, answer] : ready) reply(std::move(answer));
  return ids;
}

bool EventHub::Known(std::string_view id) const {
  std::lock_guard lock(mu_);
  return known_.contains(id);
}

void EventHub::Expire(std::chrono::steady_clock::time_point now) {
  std::vector<std::pair<Reply, HttpAnswer>> due;
  {
    std::lock_guard lock(mu_);
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (it->deadline <= now) {
        due.emplace_back(std::move(it->reply), *AnswerLocked(it->device_id, it->control, it->after, true));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [reply, answer] : due) reply(std::move(answer));
}

void EventHub::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  if (timer_.joinable()) timer_.join();
  Expire(std::chrono::steady_clock::time_point::max());
}

void EventHub::TimerLoop() {
  std::unique_lock lock(mu_);
  while (!closed_) {
    if (waiters_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto next = std::min_element(waiters_.begin(), waiters_.end(), [](const Waiter& a, const Waiter& b) {
                  return a.deadline < b.deadline;
                })->deadline;
    if (cv_.wait_until(lock, next) == std::cv_status::no_timeout) continue;
    lock.unlock();
    Expire(std::chrono::steady_clock::now());
    lock.lock();
  }
}

std::string EventHub::ControlJson() const {
  std::lock_guard lock(mu_);
  return ControlJsonLocked();
}

std::string EventHub::ControlJsonLocked() const {
  json::Writer w;
  w.BeginObject();
  w.Key("cursor").String(std::to_string(last_));
  w.Key("events").BeginArray();
  for (const auto& e : log_) {
    w.BeginObject().Key("device_id").String(e.device_id).Key("event").Raw(e.json);
    w.Key("position").Int(e.position).EndObject();
  }
  w.EndArray();
  w.Key("fault").String(fault_);
  w.Key("held").Uint(waiters_.size());
  w.Key("last_poll");
  if (last_poll_) {
    w.BeginObject();
    w.Key("after").String(last_poll_->after);
    w.Key("control").String(last_poll_->control);
    w.Key("device_id").String(last_poll_->device_id);
    w.Key("query").String(last_poll_->query);
    w.Key("wait").String(last_poll_->wait);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("polls").Int(polls_);
  w.EndObject();
  return w.Take();
}

HttpAnswer EventHub::ControlPost(const HttpRequest& req) {
  auto body = BodyObject(req, {"reset", "fault", "device_id", "publish", "control"});
  if (!body) return BadRequest(body.error());
  auto reset = BoolMember(*body, "reset");
  if (!reset) return BadRequest(reset.error());
  auto device_id = StringMember(*body, "device_id");
  if (!device_id) return BadRequest(device_id.error());
  std::optional<std::string> fault;
  if (const bj::value* v = body->if_contains("fault")) {
    if (v->is_null()) {
      fault = "";
    } else if (!v->is_string() || (!v->get_string().empty() &&
                                   std::find(std::begin(kEventsFaults), std::end(kEventsFaults),
                                             std::string_view(v->get_string())) == std::end(kEventsFaults))) {
      std::vector<std::string> names(std::begin(kEventsFaults), std::end(kEventsFaults));
      return BadRequest(Error("fault: must be null or one of " + Join(names, ", ")));
    } else {
      fault = std::string(v->get_string());
    }
  }
  std::vector<bj::object> events;
  if (const bj::value* v = body->if_contains("publish")) {
    if (!v->is_array()) return BadRequest(json::TypeError(*v, "publish", "array of objects"));
    for (const auto& e : v->get_array()) {
      if (!e.is_object()) return BadRequest(json::TypeError(e, "publish", "object"));
      events.push_back(e.get_object());
    }
  }
  if (const bj::value* v = body->if_contains("control")) {
    if (!v->is_int64() || v->get_int64() < 0 || v->get_int64() > 100) {
      return BadRequest(Error("control: must be an integer from 0 to 100"));
    }
    for (int64_t i = 0; i < v->get_int64(); ++i) events.push_back(bj::object{{"kind", "control"}});
  }
  {
    std::lock_guard lock(mu_);
    if (*reset) {
      log_.clear();
      known_.clear();
      polls_ = 0;
      last_poll_.reset();
      fault_.clear();
    }
    if (fault) fault_ = *fault;
  }
  std::vector<std::string> ids = Publish(std::move(events), *device_id);
  std::string doc = ControlJson();
  // The GET document with the identifiers of what this call published.
  doc.pop_back();
  json::Writer w;
  w.BeginArray();
  for (const auto& id : ids) w.String(id);
  w.EndArray();
  return JsonAnswer(doc + ",\"published\":" + w.Take() + "}");
}

HttpAnswer EventHub::Activity(const HttpRequest& req) const {
  std::optional<std::string> device_id = AuthenticatedDeviceId(state_, req);
  if (!device_id) return PlatformErrorAnswer(401, "invalid_device_key", "Invalid or revoked device key");
  std::optional<std::string> since_text = QueryValue(req.query, "since");
  std::optional<SystemTime> since = since_text ? ParseRFC3339(*since_text) : std::nullopt;
  if (!since) return PlatformErrorAnswer(400, "bad_request", "since must be an RFC 3339 time");
  std::vector<bj::object> events;
  {
    std::lock_guard lock(mu_);
    if (!fault_.empty()) return FaultAnswer(fault_);
    for (const auto& e : log_) {
      if (e.control || (!e.device_id.empty() && e.device_id != *device_id)) continue;
      auto v = json::Parse(e.json);
      if (!v || !v->is_object()) continue;
      events.push_back(v->get_object());
    }
  }
  auto str = [](const bj::object& o, std::string_view key) -> std::string {
    const bj::value* v = o.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  auto num = [](const bj::value* v) -> int64_t { return v != nullptr && v->is_int64() ? v->get_int64() : 0; };
  int64_t masked = 0, blocked = 0, files_blocked = 0;
  std::vector<std::string> apps;
  std::vector<std::pair<std::string, int64_t>> by_label;
  json::Writer recent;
  recent.BeginArray();
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const bj::object& e = *it;
    std::optional<SystemTime> at = ParseRFC3339(str(e, "occurred_at"));
    if (!at || *at < *since) continue;
    std::string app = str(e, "app"), kind = str(e, "kind");
    if (!app.empty() && std::find(apps.begin(), apps.end(), app) == apps.end()) apps.push_back(app);
    int64_t files = num(e.if_contains("files_blocked"));
    files_blocked += files;
    if (kind == "blocked" && files == 0) ++blocked;
    recent.BeginObject().Key("app").String(app).Key("masked").BeginArray();
    if (const bj::value* m = e.if_contains("masked"); m != nullptr && m->is_array()) {
      for (const auto& item : m->get_array()) {
        if (!item.is_object()) continue;
        int64_t count = num(item.get_object().if_contains("count"));
        std::string label = str(item.get_object(), "label");
        masked += count;
        auto found =
            std::find_if(by_label.begin(), by_label.end(), [&](const auto& p) { return p.first == label; });
        if (found == by_label.end())
          by_label.emplace_back(label, count);
        else
          found->second += count;
        recent.BeginObject().Key("count").Int(count).Key("label").String(label).EndObject();
      }
    }
    recent.EndArray().Key("files_blocked").Int(files).Key("blocked").Bool(kind == "blocked");
    recent.Key("occurred_at").String(str(e, "occurred_at")).EndObject();
  }
  recent.EndArray();
  json::Writer w;
  w.BeginObject()
      .Key("masked")
      .Int(masked)
      .Key("blocked")
      .Int(blocked)
      .Key("files_blocked")
      .Int(files_blocked);
  w.Key("covered_apps").BeginArray();
  for (const auto& a : apps) {
    bool api = a.find("API") != std::string::npos || a.find("api") != std::string::npos;
    w.BeginObject().Key("name").String(a).Key("kind").String(api ? "api" : "app").EndObject();
  }
  w.EndArray().Key("recent").Raw(recent.Take()).Key("masked_by_detector").BeginArray();
  for (const auto& [label, count] : by_label)
    w.BeginObject().Key("label").String(label).Key("count").Int(count).EndObject();
  w.EndArray().EndObject();
  return JsonAnswer(w.Take());
}

void AddEventRoutes(Router& api, Router& control, EventHub& hub) {
  api.Add("GET", std::string(kActivityPath),
          SyncHandler([&hub](const HttpRequest& r) { return hub.Activity(r); }));
  api.Add("GET", std::string(kEventsPath),
          Handler([&hub](const HttpRequest& r, Reply reply) { hub.Poll(r, std::move(reply)); }));
  control.Add("GET", "/control/events",
              SyncHandler([&hub](const HttpRequest&) { return JsonAnswer(hub.ControlJson()); }));
  control.Add("POST", "/control/events",
              SyncHandler([&hub](const HttpRequest& r) { return hub.ControlPost(r); }));
}

}  // namespace ambertide::devcloud
