#include "warn/warning_json.h"

#include <boost/json/value.hpp>

#include "base/json_read.h"

namespace ambertide::warn {

namespace bj = boost::json;

namespace {

json::ObjectDecoder::Setter TimeField(std::string key, SystemTime* out) {
  return [key, out](const bj::value& v) -> Status {
    if (!v.is_string()) return std::unexpected(json::TypeError(v, key, "string"));
    auto t = ParseRFC3339(v.get_string());
    if (!t) return Fail(key + ": not an RFC 3339 time");
    *out = *t;
    return Ok();
  };
}

}  // namespace

void WriteWarning(json::Writer& w, const Warning& x) {
  w.BeginObject();
  w.Key("warn_id").String(x.warn_id);
  w.Key("app").String(x.app);
  w.Key("categories").BeginArray();
  for (const auto& c : x.categories) w.String(c);
  w.EndArray();
  w.Key("status").String(x.status);
  w.Key("expires_at").String(FormatRFC3339Nano(x.expires_at));
  w.Key("allow_mask").Bool(x.allow_mask);
  w.Key("justification_required").Bool(x.justification_required);
  w.EndObject();
}

void WriteAnswered(json::Writer& w, const Answered& x) {
  w.BeginObject();
  w.Key("warn_id").String(x.warn_id);
  w.Key("status").String(x.status);
  w.Key("expires_at").String(FormatRFC3339Nano(x.expires_at));
  w.EndObject();
}

Status DecodeWarning(const bj::value& v, Warning* out) {
  Warning x;
  json::ObjectDecoder d;
  d.String("warn_id", &x.warn_id)
      .String("app", &x.app)
      .StringList("categories", &x.categories)
      .String("status", &x.status)
      .Custom("expires_at", TimeField("expires_at", &x.expires_at))
      .Bool("allow_mask", &x.allow_mask)
      .Bool("justification_required", &x.justification_required);
  if (auto st = d.Decode(v, {.allow_unknown = true}); !st) return st;
  *out = std::move(x);
  return Ok();
}

Status DecodeAnswered(const bj::value& v, Answered* out) {
  Answered x;
  json::ObjectDecoder d;
  d.String("warn_id", &x.warn_id)
      .String("status", &x.status)
      .Custom("expires_at", TimeField("expires_at", &x.expires_at));
  if (auto st = d.Decode(v, {.allow_unknown = true}); !st) return st;
  *out = std::move(x);
  return Ok();
}

}  // namespace ambertide::warn
