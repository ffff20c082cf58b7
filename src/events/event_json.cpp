#include "events/event_json.h"

#include <boost/json/value.hpp>

#include "base/json_read.h"

namespace ambertide::events {

namespace bj = boost::json;

namespace {

void WriteCounts(json::Writer& w, const std::vector<Count>& counts) {
  w.BeginArray();
  for (const auto& c : counts) {
    w.BeginObject().Key("key").String(c.key).Key("label").String(c.label).Key("count").Int(c.count).EndObject();
  }
  w.EndArray();
}

Status DecodeCounts(const bj::value& v, std::string_view key, std::vector<Count>* out) {
  if (!v.is_array()) return std::unexpected(json::TypeError(v, key, "array"));
  std::vector<Count> counts;
  for (const auto& item : v.get_array()) {
    Count c;
    json::ObjectDecoder d;
    d.String("key", &c.key).String("label", &c.label).Int("count", &c.count);
    if (auto st = d.Decode(item, {.allow_unknown = true}); !st) return std::unexpected(st.error().Wrap(key));
    counts.push_back(std::move(c));
  }
  *out = std::move(counts);
  return Ok();
}

json::ObjectDecoder::Setter TimeField(std::string_view key, SystemTime* out) {
  return [key = std::string(key), out](const bj::value& v) -> Status {
    if (!v.is_string()) return std::unexpected(json::TypeError(v, key, "string"));
    auto t = ParseRFC3339(v.get_string());
    if (!t) return Fail(key + ": not an RFC 3339 time");
    *out = *t;
    return Ok();
  };
}

}  // namespace

void WriteEvent(json::Writer& w, const Event& e) {
  w.BeginObject();
  w.Key("seq").Int(e.seq);
  w.Key("id").String(e.id);
  w.Key("occurred_at").String(FormatRFC3339Nano(e.occurred_at));
  w.Key("app").String(e.app);
  w.Key("kind").String(e.kind);
  w.Key("masked");
  if (e.masked) {
    WriteCounts(w, *e.masked);
  } else {
    w.Null();
  }
  w.Key("files_blocked").Int(e.files_blocked);
  if (!e.reason.empty()) w.Key("reason").String(e.reason);
  if (!e.categories.empty()) {
    w.Key("categories").BeginArray();
    for (const auto& c : e.categories) w.String(c);
    w.EndArray();
  }
  if (!e.alternative.empty()) w.Key("alternative").String(e.alternative);
  if (!e.warn_id.empty()) w.Key("warn_id").String(e.warn_id);
  if (!e.rules.empty()) {
    w.Key("rules");
    WriteCounts(w, e.rules);
  }
  w.EndObject();
}

std::string EncodeEvent(const Event& e) {
  json::Writer w;
  WriteEvent(w, e);
  return w.Take();
}

Status DecodeEvent(const bj::value& v, Event* out) {
  Event e;
  json::ObjectDecoder d;
  d.Int("seq", &e.seq)
      .String("id", &e.id)
      .Custom("occurred_at", TimeField("occurred_at", &e.occurred_at))
      .String("app", &e.app)
      .String("kind", &e.kind)
      .Custom("masked",
              [&e](const bj::value& m) -> Status {
                std::vector<Count> counts;
                if (auto st = DecodeCounts(m, "masked", &counts); !st) return st;
                e.masked = std::move(counts);
                return Ok();
              })
      .Int("files_blocked", &e.files_blocked)
      .String("reason", &e.reason)
      .StringList("categories", &e.categories)
      .String("alternative", &e.alternative)
      .String("warn_id", &e.warn_id)
      .Custom("rules", [&e](const bj::value& r) { return DecodeCounts(r, "rules", &e.rules); });
  if (auto st = d.Decode(v, {.allow_unknown = true}); !st) return st;
  *out = std::move(e);
  return Ok();
}

}  // namespace ambertide::events
