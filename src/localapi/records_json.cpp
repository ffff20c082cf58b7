#include "localapi/records_json.h"

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>

#include "base/json_read.h"
#include "events/event_json.h"

namespace ambertide::localapi {

namespace bj = boost::json;
using Outcome = ambertide::Status;

namespace {

constexpr json::DecodeOptions kLenient{.allow_unknown = true};

void WriteStrings(json::Writer& w, const std::vector<std::string>& items) {
  w.BeginArray();
  for (const auto& s : items) w.String(s);
  w.EndArray();
}

void OmitEmpty(json::Writer& w, std::string_view key, const std::string& value) {
  if (!value.empty()) w.Key(key).String(value);
}

void OmitEmptyList(json::Writer& w, std::string_view key, const std::vector<std::string>& items) {
  if (items.empty()) return;
  w.Key(key);
  WriteStrings(w, items);
}

void OmitFalse(json::Writer& w, std::string_view key, bool value) {
  if (value) w.Key(key).Bool(true);
}

void OmitAbsentTime(json::Writer& w, std::string_view key, const std::optional<SystemTime>& t) {
  if (t) w.Key(key).String(FormatRFC3339Nano(*t));
}

template <class T>
std::string Encode(void (*write)(json::Writer&, const T&), const T& x) {
  json::Writer w;
  write(w, x);
  return w.Take();
}

Outcome ParseTime(const bj::value& v, const std::string& key, SystemTime* out) {
  if (!v.is_string()) return std::unexpected(json::TypeError(v, key, "string"));
  auto t = ParseRFC3339(v.get_string());
  if (!t) return Fail(key + ": not an RFC 3339 time");
  *out = *t;
  return Ok();
}

json::ObjectDecoder::Setter TimeField(std::string key, SystemTime* out) {
  return [key = std::move(key), out](const bj::value& v) { return ParseTime(v, key, out); };
}

json::ObjectDecoder::Setter OptTimeField(std::string key, std::optional<SystemTime>* out) {
  return [key = std::move(key), out](const bj::value& v) -> Outcome {
    SystemTime t;
    if (auto st = ParseTime(v, key, &t); !st) return st;
    *out = t;
    return Ok();
  };
}

// A member holding a nested record, decoded by its own decoder; errors name the member.
template <class T>
json::ObjectDecoder::Setter RecordField(std::string key, Outcome (*decode)(const bj::value&, T*),
                                        std::optional<T>* out) {
  return [key = std::move(key), decode, out](const bj::value& v) -> Outcome {
    T x;
    if (auto st = decode(v, &x); !st) return std::unexpected(st.error().Wrap(key));
    *out = std::move(x);
    return Ok();
  };
}

// A member holding a list of records; a null list is empty.
template <class T>
json::ObjectDecoder::Setter RecordListField(std::string key, Outcome (*decode)(const bj::value&, T*),
                                            std::vector<T>* out) {
  return [key = std::move(key), decode, out](const bj::value& v) -> Outcome {
    if (!v.is_array()) return std::unexpected(json::TypeError(v, key, "array"));
    std::vector<T> items;
    items.reserve(v.get_array().size());
    for (const auto& item : v.get_array()) {
      T x;
      if (auto st = decode(item, &x); !st) return std::unexpected(st.error().Wrap(key));
      items.push_back(std::move(x));
    }
    *out = std::move(items);
    return Ok();
  };
}

Outcome DecodeEvent(const bj::value& v, events::Event* out) { return events::DecodeEvent(v, out); }

Outcome DecodeMessages(const bj::value& v, policy::Messages* out) { return policy::DecodeMessages(v, out); }

}  // namespace

// ---- writing ----

void WritePeer(json::Writer& w, const Peer& p) {
  w.BeginObject().Key("uid").Int(p.uid).Key("pid").Int(p.pid).Key("session").Int(p.session).EndObject();
}

void WritePauseIn(json::Writer& w, const PauseIn& x) {
  w.BeginObject().Key("code").String(x.code).Key("reason").String(x.reason).EndObject();
}

void WriteSignInIn(json::Writer& w, const SignInIn& x) {
  w.BeginObject().Key("access_token").String(x.access_token);
  OmitEmpty(w, "organization", x.organization);
  w.EndObject();
}

void WriteWarnIn(json::Writer& w, const WarnIn& x) {
  w.BeginObject().Key("id").String(x.id);
  OmitEmpty(w, "choice", x.choice);
  OmitEmpty(w, "reason", x.reason);
  w.EndObject();
}

void WriteFeedbackIn(json::Writer& w, const FeedbackIn& x) {
  w.BeginObject().Key("event").Int(x.event).Key("rule").String(x.rule);
  OmitEmpty(w, "comment", x.comment);
  w.EndObject();
}

void WriteHookIn(json::Writer& w, const HookIn& x) {
  w.BeginObject().Key("app").String(x.app).Key("event").String(x.event).Key("inputs");
  WriteStrings(w, x.inputs);
  w.EndObject();
}

void WriteReportIn(json::Writer& w, const ReportIn& x) {
  w.BeginObject().Key("category").String(x.category);
  OmitEmpty(w, "app", x.app);
  w.Key("description").String(x.description).Key("include_diagnostics").Bool(x.include_diagnostics);
  w.EndObject();
}

void WriteRequest(json::Writer& w, const Request& x) {
  w.BeginObject().Key("op").String(x.op);
  OmitEmpty(w, "since", x.since);
  if (x.after) w.Key("after").Int(*x.after);
  if (x.report) WriteReportIn(w.Key("report"), *x.report);
  if (x.pause) WritePauseIn(w.Key("pause"), *x.pause);
  if (x.sign_in) WriteSignInIn(w.Key("sign_in"), *x.sign_in);
  if (x.warn) WriteWarnIn(w.Key("warn"), *x.warn);
  if (x.feedback) WriteFeedbackIn(w.Key("feedback"), *x.feedback);
  if (x.hook) WriteHookIn(w.Key("hook"), *x.hook);
  w.EndObject();
}

void WriteReportOut(json::Writer& w, const ReportOut& x) {
  w.BeginObject();
  OmitEmpty(w, "reference", x.reference);
  w.Key("queued").Bool(x.queued);
  OmitEmpty(w, "support_contact", x.support_contact);
  w.EndObject();
}

void WriteHookResult(json::Writer& w, const HookResult& x) {
  w.BeginObject().Key("output");
  if (x.output) {
    w.String(*x.output);
  } else {
    w.Null();
  }
  OmitEmptyList(w, "masked", x.masked);
  OmitEmptyList(w, "blocked", x.blocked);
  OmitEmptyList(w, "alerted", x.alerted);
  w.EndObject();
}

void WriteHookOut(json::Writer& w, const HookOut& x) {
  w.BeginObject().Key("mode").String(x.mode);
  if (!x.results.empty()) {
    w.Key("results").BeginArray();
    for (const auto& r : x.results) WriteHookResult(w, r);
    w.EndArray();
  }
  OmitEmpty(w, "message", x.message);
  OmitEmpty(w, "policy_url", x.policy_url);
  w.EndObject();
}

void WriteEventsOut(json::Writer& w, const EventsOut& x) {
  w.BeginObject().Key("events").BeginArray();
  for (const auto& e : x.events) events::WriteEvent(w, e);
  w.EndArray().Key("seq").Int(x.seq).EndObject();
}

void WriteCheck(json::Writer& w, const Check& x) {
  w.BeginObject().Key("id").String(x.id).Key("state").String(x.state);
  OmitEmpty(w, "detail", x.detail);
  OmitAbsentTime(w, "since", x.since);
  OmitEmpty(w, "network", x.network);
  OmitEmpty(w, "fix", x.fix);
  w.EndObject();
}

void WriteSignIn(json::Writer& w, const SignIn& x) {
  w.BeginObject().Key("issuer").String(x.issuer).Key("client_id").String(x.client_id);
  OmitEmpty(w, "organization", x.organization);
  OmitEmpty(w, "user_domain", x.user_domain);
  w.EndObject();
}

void WriteStatus(json::Writer& w, const Status& x) {
  w.BeginObject();
  w.Key("version").String(x.version);
  w.Key("started_at").String(FormatRFC3339Nano(x.started_at));
  w.Key("hostname").String(x.hostname);
  w.Key("managed").Bool(x.managed);
  OmitEmpty(w, "server", x.server);
  w.Key("fail_mode").String(x.fail_mode);
  w.Key("steered_hosts").Int(x.steered_hosts);
  OmitEmptyList(w, "hosts", x.hosts);
  w.Key("paused").Bool(x.paused);
  w.Key("setup_required").Bool(x.setup_required);
  if (x.sign_in) WriteSignIn(w.Key("sign_in"), *x.sign_in);
  OmitFalse(w, "blocked_until_setup", x.blocked_until_setup);
  OmitEmpty(w, "update_ready", x.update_ready);
  w.Key("updates").Bool(x.updates);
  OmitAbsentTime(w, "update_checked", x.update_checked);
  OmitFalse(w, "update_error", x.update_error);
  w.Key("checks").BeginArray();
  for (const auto& c : x.checks) WriteCheck(w, c);
  w.EndArray();
  w.Key("report_issue").Bool(x.report_issue);
  OmitEmpty(w, "support_contact", x.support_contact);
  OmitEmpty(w, "policy_version", x.policy_version);
  OmitEmpty(w, "user", x.user);
  OmitFalse(w, "sign_in_required", x.sign_in_required);
  OmitEmpty(w, "ca_path", x.ca_path);
  OmitEmpty(w, "portal", x.portal);
  OmitAbsentTime(w, "portal_paused_until", x.portal_paused_until);
  OmitAbsentTime(w, "paused_until", x.paused_until);
  OmitEmpty(w, "pause_reason", x.pause_reason);
  OmitFalse(w, "can_pause", x.can_pause);
  OmitEmpty(w, "language", x.language);
  OmitEmpty(w, "org_name", x.org_name);
  OmitEmpty(w, "help_url", x.help_url);
  if (x.end_user_messages) w.Key("end_user_messages").Raw(x.end_user_messages->Json());
  OmitFalse(w, "clipboard_alerts", x.clipboard_alerts);
  w.EndObject();
}

void WriteResponse(json::Writer& w, const Response& x) {
  w.BeginObject().Key("ok").Bool(x.ok);
  OmitEmpty(w, "error", x.error);
  if (!x.data.empty()) w.Key("data").Raw(x.data);
  w.EndObject();
}

std::string EncodeRequest(const Request& x) { return Encode(WriteRequest, x); }
std::string EncodeResponse(const Response& x) { return Encode(WriteResponse, x); }
std::string EncodeStatus(const Status& x) { return Encode(WriteStatus, x); }
std::string EncodeEventsOut(const EventsOut& x) { return Encode(WriteEventsOut, x); }
std::string EncodeHookOut(const HookOut& x) { return Encode(WriteHookOut, x); }
std::string EncodeReportOut(const ReportOut& x) { return Encode(WriteReportOut, x); }

// ---- reading ----

Outcome DecodePeer(const bj::value& v, Peer* out) {
  Peer x;
  json::ObjectDecoder d;
  d.Int("uid", &x.uid).Int("pid", &x.pid).Int("session", &x.session);
  if (auto st = d.Decode(v, kLenient); !st) return st;
  *out = x;
  return Ok();
}

Outcome DecodePauseIn(const bj::value& v, PauseIn* out) {
  PauseIn x;
  json::ObjectDecoder d;
  d.String("code", &x.code).String("reason", &x.reason);
  if (auto st = d.Decode(v, kLenient); !st) return st;
  *out = std::move(x);
  return Ok();
}

Outcome DecodeSignInIn(const bj::value& v, SignInIn* out) {
  SignInIn x;
  json::ObjectDecoder d;
  d.String("access_token", &x.access_token).String("organization", &x.organization);
  if (auto st = d.Decode(v, kLenient); !st) return st;
  *out = std::move(x);
  return Ok();
}

Outcome DecodeWarnIn(const bj::value& v, WarnIn* out) {
  WarnIn x;
  json::ObjectDecoder d;
  d.String("id", &x.id).String("choice", &x.choice).String("reason", &x.reason);
  if (auto st = d.Decode(v, kLenient); !st) return st;
  *out = std::move(x);
  return Ok();
}

Outcome DecodeFeedbackIn(const bj::value& v, FeedbackIn* out) {
  FeedbackIn x;
  json::ObjectDecoder d;
  d.Int("event", &x.event).String("rule", &x.rule).String("comment", &x.comment);
  if (auto st = d.Decode(v, kLenient); !st) return st;
  *out = std::move(x);
  return Ok();
}

Outcome DecodeHookIn(const bj::value& v, HookIn* out) {
  HookIn x;
  json::ObjectDecoder d;
  d.String("app", &x.app).String("event", &x.event).StringList("inputs", &x.inputs);
  if (auto st = d.Decode(v, kLenient); !st) return st;
  *out = std::move(x);
  return Ok();
}

Outcome DecodeReportIn(const bj::value& v, ReportIn* out) {
  ReportIn x;
  json::ObjectDecoder d;
  d.String("category", &x.category)
      .String("app", &x.app)
      .String("description", &x.description)
      .Bool("include_diagnostics", &x.include_diagnostics);
  if (auto st = d.Decode(v, kLenient); !st) return st;
  *out = std::move(x);
  return Ok();
}

Outcome DecodeRequest(const bj::value& v, Request* out) {
  Request x;
  json::ObjectDecoder d;
  d.String("op", &x.op)
      .String("since", &x.since)
      .Custom("after",
              [&x](const bj::value& a) -> Outcome {
                if (a.is_int64()) {
                  x.after = a.get_int64();
                } else if (a.is_uint64() && a.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
                  x.after = static_cast<int64_t>(a.get_uint64());
                } else {
                  return std::unexpected(json::TypeError(a, "after", "integer"));
                }
                return Ok();
              })
      .Custom("report", RecordField<ReportIn>("report", DecodeReportIn, &x.report))
      .Custom("pause", RecordField<PauseIn>("pause", DecodePauseIn, &x.pause))
      .Custom("sign_in", RecordField<SignInIn>("sign_in", DecodeSignInIn, &x.sign_in))
      .Custom("warn", RecordField<WarnIn>("warn", DecodeWarnIn, &x.warn))
      .Custom("feedback", RecordField<FeedbackIn>("feedback", DecodeFeedbackIn, &x.feedback))
      .Custom("hook", RecordField<HookIn>("hook", DecodeHookIn, &x.hook));
  if (auto st = d.Decode(v, kLenient); !st) return st;
  *out = std::move(x);
  return Ok();
}

Outcome DecodeReportOut(const bj::value& v, ReportOut* out) {
  ReportOut x;
  json::ObjectDecoder d;
  d.String("reference", &x.reference).Bool("queued", &x.queued).String("support_contact", &x.support_contact);
  if (auto st = d.Decode(v, kLenient); !st) return st;
  *out = std::move(x);
  return Ok();
}

Outcome DecodeHookResult(const bj::value& v, HookResult* out) {
  HookResult x;
  json::ObjectDecoder d;
  d.Custom("output",
           [&x](const bj::value& o) -> Outcome {
             if (!o.is_string()) return std::unexpected(json::TypeError(o, "output", "string"));
             x.output = std::string(o.get_string());
             return Ok();
           })
      .StringList("masked", &x.masked)
      .StringList("blocked", &x.blocked)
      .StringList("alerted", &x.alerted);
  if (auto st = d.Decode(v, kLenient); !st) return st;
  *out = std::move(x);
  return Ok();
}

Outcome DecodeHookOut(const bj::value& v, HookOut* out) {
  HookOut x;
  json::ObjectDecoder d;
  d.String("mode", &x.mode)
      .Custom("results", RecordListField<HookResult>("results", DecodeHookResult, &x.results))
      .String("message", &x.message)
      .String("policy_url", &x.policy_url);
  if (auto st = d.Decode(v, kLenient); !st) return st;
  *out = std::move(x);
  return Ok();
}

Outcome DecodeEventsOut(const bj::value& v, EventsOut* out) {
  EventsOut x;
  json::ObjectDecoder d;
  d.Custom("events", RecordListField<events::Event>("events", DecodeEvent, &x.events)).Int("seq", &x.seq);
  if (auto st = d.Decode(v, kLenient); !st) return st;
  *out = std::move(x);
  return Ok();
}

Outcome DecodeCheck(const bj::value& v, Check* out) {
  Check x;
  json::ObjectDecoder d;
  d.String("id", &x.id)
      .String("state", &x.state)
      .String("detail", &x.detail)
      .Custom("since", OptTimeField("since", &x.since))
      .String("network", &x.network)
      .String("fix", &x.fix);
  if (auto st = d.Decode(v, kLenient); !st) return st;
  *out = std::move(x);
  return Ok();
}

Outcome DecodeSignIn(const bj::value& v, SignIn* out) {
  SignIn x;
  x.client_id.clear();
  json::ObjectDecoder d;
  d.String("issuer", &x.issuer)
      .String("client_id", &x.client_id)
      .String("organization", &x.organization)
      .String("user_domain", &x.user_domain);
  if (auto st = d.Decode(v, kLenient); !st) return st;
  *out = std::move(x);
  return Ok();
}

Outcome DecodeStatus(const bj::value& v, Status* out) {
  Status x;
  json::ObjectDecoder d;
  d.String("version", &x.version)
      .Custom("started_at", TimeField("started_at", &x.started_at))
      .String("hostname", &x.hostname)
      .Bool("managed", &x.managed)
      .String("server", &x.server)
      .String("fail_mode", &x.fail_mode)
      .Int("steered_hosts", &x.steered_hosts)
      .StringList("hosts", &x.hosts)
      .Bool("paused", &x.paused)
      .Bool("setup_required", &x.setup_required)
      .Custom("sign_in", RecordField<SignIn>("sign_in", DecodeSignIn, &x.sign_in))
      .Bool("blocked_until_setup", &x.blocked_until_setup)
      .String("update_ready", &x.update_ready)
      .Bool("updates", &x.updates)
      .Custom("update_checked", OptTimeField("update_checked", &x.update_checked))
      .Bool("update_error", &x.update_error)
      .Custom("checks", RecordListField<Check>("checks", DecodeCheck, &x.checks))
      .Bool("report_issue", &x.report_issue)
      .String("support_contact", &x.support_contact)
      .String("policy_version", &x.policy_version)
      .String("user", &x.user)
      .Bool("sign_in_required", &x.sign_in_required)
      .String("ca_path", &x.ca_path)
      .String("portal", &x.portal)
      .Custom("portal_paused_until", OptTimeField("portal_paused_until", &x.portal_paused_until))
      .Custom("paused_until", OptTimeField("paused_until", &x.paused_until))
      .String("pause_reason", &x.pause_reason)
      .Bool("can_pause", &x.can_pause)
      .String("language", &x.language)
      .String("org_name", &x.org_name)
      .String("help_url", &x.help_url)
      .Custom("end_user_messages",
              RecordField<policy::Messages>("end_user_messages", DecodeMessages, &x.end_user_messages))
      .Bool("clipboard_alerts", &x.clipboard_alerts);
  if (auto st = d.Decode(v, kLenient); !st) return st;
  *out = std::move(x);
  return Ok();
}

Outcome DecodeResponse(const bj::value& v, Response* out) {
  Response x;
  json::ObjectDecoder d;
  d.Bool("ok", &x.ok).String("error", &x.error).Custom("data", [&x](const bj::value& data) -> Outcome {
    x.data = json::Write(data);
    return Ok();
  });
  if (auto st = d.Decode(v, kLenient); !st) return st;
  *out = std::move(x);
  return Ok();
}

Result<Request> ParseRequest(std::string_view line) {
  auto v = json::Parse(line);
  if (!v) return std::unexpected(v.error());
  Request req;
  if (auto st = DecodeRequest(*v, &req); !st) return std::unexpected(st.error());
  return req;
}

Result<std::string> CompactJSON(std::string_view text) {
  if (auto v = json::Parse(text); !v) return std::unexpected(v.error());
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out.push_back(c);
  }
  return out;
}

}  // namespace ambertide::localapi
