#include "devcloud/gateway.h"

#include <algorithm>
#include <boost/json.hpp>
#include <set>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "devcloud/control_body.h"
#include "devcloud/detector.h"
#include "devcloud/platform_api.h"

namespace ambertide::devcloud {

namespace bj = boost::json;

namespace {

constexpr size_t kMaxInputs = 1000;
constexpr size_t kAgentAnswerLimitBytes = 32 << 20;
constexpr std::string_view kActions[] = {"mask", "block", "alert", "off"};

std::string ActionOf(const GatewaySettings& s, std::string_view category) {
  auto it = s.actions.find(category);
  return it == s.actions.end() ? "mask" : it->second;
}

void WriteLabels(json::Writer& w, std::string_view key, const std::set<std::string>& labels) {
  w.Key(key).BeginArray();
  for (const auto& l : labels) w.String(l);
  w.EndArray();
}

}  // namespace

GatewaySettings DefaultGatewaySettings() {
  GatewaySettings s;
  s.actions = {{std::string(kEmail), "mask"},          {std::string(kCardNumber), "mask"},
               {std::string(kIban), "mask"},           {std::string(kAwsAccessKey), "block"},
               {std::string(kGoogleApiKey), "block"}, {std::string(kPrivateKey), "block"}};
  s.notice = GatewayNotice{"Sensitive data was found. The organization's AI policy applies to coding assistants.",
                           "https://policy.devcloud.example/ai"};
  return s;
}

Result<GatewayCheck> DecodeGatewayCheck(std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return Fail(v.error().Wrap("body"));
  GatewayCheck c;
  json::ObjectDecoder d;
  d.String("app", &c.app).String("event", &c.event).StringList("inputs", &c.inputs).String("mode", &c.mode);
  // Members this stand-in does not know are left alone, as a newer agent may send more.
  if (auto st = d.Decode(*v, {.allow_unknown = true}); !st) return Fail(st.error());
  if (c.app.empty()) return Fail("app is missing");
  if (c.event.empty()) return Fail("event is missing");
  if (c.mode != "enforce" && c.mode != "monitor") return Fail("mode must be enforce or monitor");
  if (c.inputs.size() > kMaxInputs) return Fail("more than 1000 inputs");
  return c;
}

std::string GatewayAnswerBody(const GatewayCheck& check, const GatewaySettings& settings) {
  // One token per distinct value and category across the whole request.
  std::map<std::string, std::map<std::string, int, std::less<>>, std::less<>> tokens;
  bool found_any = false;
  json::Writer w;
  w.BeginObject();
  w.Key("mode").String(check.mode);
  w.Key("results").BeginArray();
  for (const auto& text : check.inputs) {
    std::set<std::string> masked, blocked, alerted;
    std::string out;
    size_t at = 0;
    for (const Finding& f : Detect(text)) {
      std::string action = ActionOf(settings, f.category);
      if (action == "off") continue;
      found_any = true;
      std::string category(f.category);
      if (action == "block") {
        blocked.insert(category);
      } else if (action == "alert") {
        alerted.insert(category);
      } else {
        masked.insert(category);
        auto& per = tokens[category];
        std::string value = text.substr(f.start, f.end - f.start);
        auto [it, fresh] = per.try_emplace(value, static_cast<int>(per.size()) + 1);
        out.append(text, at, f.start - at);
        out += "at_mask_" + category + "_" + std::to_string(it->second);
        at = f.end;
      }
    }
    out.append(text, at, std::string::npos);
    w.BeginObject();
    w.Key("output");
    if (blocked.empty()) {
      w.String(out);
    } else {
      w.Null();
    }
    WriteLabels(w, "masked", masked);
    WriteLabels(w, "blocked", blocked);
    WriteLabels(w, "alerted", alerted);
    w.EndObject();
  }
  w.EndArray();
  w.Key("notice");
  if (found_any && settings.notice) {
    w.BeginObject();
    w.Key("user_message").String(settings.notice->user_message);
    w.Key("policy_url").String(settings.notice->policy_url);
    w.EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Take();
}

// ---- Delayer ----

Delayer::Delayer() {
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    for (;;) {
      if (stop_) break;
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      if (first->first > std::chrono::steady_clock::now()) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto fn = std::move(first->second);
      due_.erase(first);
      lock.unlock();
      fn();
      lock.lock();
    }
  });
}

Delayer::~Delayer() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  for (auto& [when, fn] : due_) fn();
}

void Delayer::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!stop_) {
      due_.emplace(std::chrono::steady_clock::now() + delay, std::move(fn));
      fn = nullptr;
    }
  }
  cv_.notify_all();
  if (fn) fn();
}

// ---- Gateway ----

GatewaySettings Gateway::Settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

void Gateway::SetSettings(GatewaySettings s) {
  std::lock_guard lock(mu_);
  settings_ = std::move(s);
}

void Gateway::ResetStats() {
  std::lock_guard lock(mu_);
  checks_ = 0;
  last_body_.clear();
  last_authorization_.clear();
}

HttpAnswer Gateway::Answer(const HttpRequest& req) {
  GatewaySettings s;
  {
    std::lock_guard lock(mu_);
    s = settings_;
    ++checks_;
    last_body_ = req.body;
    last_authorization_ = req.Header("Authorization");
  }
  if (s.refuse) return PlatformErrorAnswer(s.refuse->status, s.refuse->code, s.refuse->title);
  if (s.fault == "server_error") return PlatformErrorAnswer(500, "internal", "the gateway failed");
  if (s.fault == "bad_gateway") return PlatformErrorAnswer(502, "bad_gateway", "the gateway's upstream failed");

  std::string key = BearerToken(req);
  if (key.empty()) return PlatformErrorAnswer(401, "device_key_required", "a device key is required");
  std::string refusal = state_.With([&](const StateData& d) -> std::string {
    if (const Device* dev = d.DeviceByKey(key)) return dev->revoked ? "api_key_revoked" : "";
    return d.keys.contains(key) ? "" : "invalid_api_key";
  });
  if (!refusal.empty()) return PlatformErrorAnswer(401, refusal, "the device key is not accepted");

  auto check = DecodeGatewayCheck(req.body);
  if (!check) return PlatformErrorAnswer(400, "bad_request", check.error().text());

  if (s.fault == "unreadable") return JsonAnswer("{\"mode\":\"" + check->mode + "\",\"results\":[");
  if (s.fault == "wrong_mode") check->mode = check->mode == "enforce" ? "monitor" : "enforce";
  if (s.fault == "wrong_count") check->inputs.push_back("");
  std::string body = GatewayAnswerBody(*check, s);
  if (s.fault == "oversized") body.resize(kAgentAnswerLimitBytes + 1024, ' ');
  return JsonAnswer(std::move(body));
}

void Gateway::Handle(const HttpRequest& req, Reply reply) {
  HttpAnswer answer = Answer(req);
  int64_t slow_ms = Settings().slow_ms;
  if (slow_ms <= 0) return reply(std::move(answer));
  delayer_.After(std::chrono::milliseconds(slow_ms),
                 [reply = std::move(reply), answer = std::move(answer)]() mutable { reply(std::move(answer)); });
}

std::string Gateway::ControlJson() const {
  std::lock_guard lock(mu_);
  json::Writer w;
  w.BeginObject();
  w.Key("actions").BeginObject();
  for (const auto& [category, action] : settings_.actions) w.Key(category).String(action);
  w.EndObject();
  w.Key("fault").String(settings_.fault);
  w.Key("notice");
  if (settings_.notice) {
    w.BeginObject().Key("user_message").String(settings_.notice->user_message);
    w.Key("policy_url").String(settings_.notice->policy_url).EndObject();
  } else {
    w.Null();
  }
  w.Key("refuse");
  if (settings_.refuse) {
    w.BeginObject().Key("status").Int(settings_.refuse->status).Key("code").String(settings_.refuse->code);
    w.Key("title").String(settings_.refuse->title).EndObject();
  } else {
    w.Null();
  }
  w.Key("slow_ms").Int(settings_.slow_ms);
  w.Key("stats").BeginObject();
  w.Key("checks").Int(checks_);
  w.Key("last_authorization").String(last_authorization_);
  w.Key("last_request").String(last_body_);
  w.EndObject();
  w.EndObject();
  return w.Take();
}

namespace {

// Applies a control body to a copy of the settings; nothing is applied when a member is wrong.
Result<GatewaySettings> Apply(const bj::object& body, GatewaySettings s, bool* reset) {
  auto reset_flag = BoolMember(body, "reset");
  if (!reset_flag) return Fail(reset_flag.error());
  *reset = *reset_flag;
  if (*reset) s = DefaultGatewaySettings();
  if (const bj::value* a = body.if_contains("actions")) {
    if (!a->is_object()) return Fail(json::TypeError(*a, "actions", "object"));
    for (const auto& [k, v] : a->as_object()) {
      std::string category(k);
      if (std::find(kCategories.begin(), kCategories.end(), category) == kCategories.end()) {
        return Fail("actions: " + Quote(category) + " is not a category");
      }
      if (!v.is_string() ||
          std::find(std::begin(kActions), std::end(kActions), std::string_view(v.as_string())) == std::end(kActions)) {
        return Fail("actions: " + Quote(category) + " must be mask, block, alert or off");
      }
      s.actions[category] = std::string(v.as_string());
    }
  }
  if (const bj::value* n = body.if_contains("notice")) {
    if (n->is_null()) {
      s.notice.reset();
    } else {
      GatewayNotice notice;
      json::ObjectDecoder d;
      d.String("user_message", &notice.user_message).String("policy_url", &notice.policy_url);
      if (auto st = d.Decode(*n); !st) return Fail(st.error().Wrap("notice"));
      s.notice = std::move(notice);
    }
  }
  if (const bj::value* f = body.if_contains("fault")) {
    if (f->is_null()) {
      s.fault.clear();
    } else if (!f->is_string()) {
      return Fail(json::TypeError(*f, "fault", "string or null"));
    } else {
      std::string name(f->as_string());
      if (!name.empty() && std::find(std::begin(kGatewayFaults), std::end(kGatewayFaults), name) == std::end(kGatewayFaults)) {
        return Fail("fault: " + Quote(name) + " is not a gateway fault");
      }
      s.fault = std::move(name);
    }
  }
  if (const bj::value* ms = body.if_contains("slow_ms")) {
    if (!ms->is_int64() || ms->as_int64() < 0 || ms->as_int64() > 600000) {
      return Fail("slow_ms must be an integer from 0 to 600000");
    }
    s.slow_ms = ms->as_int64();
  }
  if (const bj::value* r = body.if_contains("refuse")) {
    if (r->is_null()) {
      s.refuse.reset();
    } else {
      PlatformRefusal refusal;
      int64_t status = 0;
      json::ObjectDecoder d;
      d.Int("status", &status).String("code", &refusal.code).String("title", &refusal.title);
      if (auto st = d.Decode(*r); !st) return Fail(st.error().Wrap("refuse"));
      if (status < 400 || status > 599) return Fail("refuse: status must be 400 to 599");
      refusal.status = static_cast<int>(status);
      s.refuse = std::move(refusal);
    }
  }
  return s;
}

}  // namespace

void AddGatewayRoutes(Router& api, Gateway& gateway) {
  api.Add("POST", std::string(kHookCheckPath),
          Handler([&gateway](const HttpRequest& req, Reply reply) { gateway.Handle(req, std::move(reply)); }));
}

void AddGatewayControlRoutes(Router& control, Gateway& gateway) {
  control.Add("GET", "/control/gateway",
              SyncHandler([&gateway](const HttpRequest&) { return JsonAnswer(gateway.ControlJson()); }));
  control.Add("POST", "/control/gateway", SyncHandler([&gateway](const HttpRequest& req) {
                auto body = BodyObject(req, {"reset", "actions", "notice", "fault", "slow_ms", "refuse"});
                if (!body) return BadRequest(body.error());
                bool reset = false;
                auto next = Apply(*body, gateway.Settings(), &reset);
                if (!next) return BadRequest(next.error());
                gateway.SetSettings(std::move(*next));
                if (reset) gateway.ResetStats();
                return JsonAnswer(gateway.ControlJson());
              }));
}

}  // namespace ambertide::devcloud
