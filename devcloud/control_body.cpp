#include "devcloud/control_body.h"

#include <algorithm>
#include <boost/json.hpp>

#include "base/json_read.h"

namespace ambertide::devcloud {

namespace bj = boost::json;

HttpAnswer BadRequest(const Error& e) { return ErrorAnswer(400, "bad_request", e.text()); }

Result<bj::object> BodyObject(const HttpRequest& req) {
  if (req.body.empty()) return bj::object();
  auto v = json::Parse(req.body);
  if (!v) return Fail(v.error().Wrap("body"));
  if (!v->is_object()) return Fail("body: must be a JSON object");
  return std::move(v->as_object());
}

Result<bj::object> BodyObject(const HttpRequest& req, std::initializer_list<std::string_view> members) {
  auto body = BodyObject(req);
  if (!body) return body;
  for (const auto& [k, _] : *body) {
    if (std::find(members.begin(), members.end(), std::string_view(k)) == members.end()) {
      return Fail("unknown member " + std::string(k));
    }
  }
  return body;
}

Result<std::vector<std::string>> StringArray(const bj::value& v, std::string_view key) {
  if (!v.is_array()) return Fail(json::TypeError(v, key, "array of strings"));
  std::vector<std::string> out;
  for (const auto& e : v.as_array()) {
    if (!e.is_string()) return Fail(json::TypeError(e, key, "string"));
    out.emplace_back(e.as_string());
  }
  return out;
}

Result<std::string> StringMember(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return Fail(json::TypeError(*v, key, "string"));
  return std::string(v->as_string());
}

Result<bool> BoolMember(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr) return false;
  if (!v->is_bool()) return Fail(json::TypeError(*v, key, "bool"));
  return v->as_bool();
}

Status OptionalString(const bj::object& o, std::string_view key, std::optional<std::string>* out) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr) return Ok();
  if (v->is_null()) {
    *out = std::nullopt;
    return Ok();
  }
  if (!v->is_string()) return Fail(json::TypeError(*v, key, "string or null"));
  *out = std::string(v->as_string());
  return Ok();
}

Status PlainString(const bj::object& o, std::string_view key, std::string* out) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return Fail(json::TypeError(*v, key, "string"));
  *out = std::string(v->as_string());
  return Ok();
}

}  // namespace ambertide::devcloud
