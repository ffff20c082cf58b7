#include "base/json_read.h"

#include <boost/json/parser.hpp>
#include <exception>

#include "base/json_writer.h"
#include "base/strings.h"

namespace ambertide::json {

namespace bj = boost::json;

namespace {

// Boost.JSON refuses documents nested deeper than 32 levels by default; tool inputs and hook events
// may nest deeper. The parser keeps its own stack, so a deep limit costs no recursion.
constexpr size_t kMaxDepth = 10000;

Result<bj::value> ParseUnguarded(std::string_view text, bool whole) {
  bj::parse_options opts;
  opts.max_depth = kMaxDepth;
  bj::parser p(bj::storage_ptr(), opts);
  boost::system::error_code ec;
  size_t n = p.write_some(text.data(), text.size(), ec);
  if (ec) {
    if (text.empty() || ec == bj::error::incomplete) return Fail("unexpected end of JSON input");
    return Fail("invalid JSON at offset " + std::to_string(n) + ": " + ec.message());
  }
  if (whole && !TrimSpace(text.substr(n)).empty()) {
    return Fail("invalid JSON at offset " + std::to_string(n) + ": data after the top-level value");
  }
  return p.release();
}

// Boost.JSON reports by error codes, but release() throws when the parse is unfinished and allocations may
// throw on huge documents: whatever it throws on outside input becomes an error here.
Result<bj::value> ParseImpl(std::string_view text, bool whole) {
  try {
    return ParseUnguarded(text, whole);
  } catch (const std::exception& e) {
    return Fail(std::string("invalid JSON: ") + e.what());
  }
}

Result<int64_t> AsInt(const bj::value& v, std::string_view key) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(v.get_uint64());
  }
  return std::unexpected(TypeError(v, key, "integer"));
}

}  // namespace

Result<bj::value> ParseFirst(std::string_view text) { return ParseImpl(text, false); }
Result<bj::value> Parse(std::string_view text) { return ParseImpl(text, true); }

std::string_view KindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "number";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
  }
  return "value";
}

Error TypeError(const bj::value& got, std::string_view key, std::string_view want) {
  std::string text = "json: cannot unmarshal ";
  text.append(KindName(got));
  if (got.is_double()) text.append(" ").append(FormatDouble(got.get_double()));
  text.append(" into field ").append(Quote(key)).append(" of type ").append(want);
  return Error(std::move(text));
}

ObjectDecoder& ObjectDecoder::Custom(std::string_view key, Setter set) {
  fields_.push_back(Field{std::string(key), std::move(set)});
  return *this;
}

ObjectDecoder& ObjectDecoder::String(std::string_view key, std::string* out) {
  return Custom(key, [out, k = std::string(key)](const bj::value& v) -> Status {
    if (!v.is_string()) return std::unexpected(TypeError(v, k, "string"));
    *out = std::string(v.get_string());
    return Ok();
  });
}

ObjectDecoder& ObjectDecoder::Int(std::string_view key, int64_t* out) {
  return Custom(key, [out, k = std::string(key)](const bj::value& v) -> Status {
    auto n = AsInt(v, k);
    if (!n) return std::unexpected(n.error());
    *out = *n;
    return Ok();
  });
}

ObjectDecoder& ObjectDecoder::Bool(std::string_view key, bool* out) {
  return Custom(key, [out, k = std::string(key)](const bj::value& v) -> Status {
    if (!v.is_bool()) return std::unexpected(TypeError(v, k, "bool"));
    *out = v.get_bool();
    return Ok();
  });
}

ObjectDecoder& ObjectDecoder::StringList(std::string_view key, std::vector<std::string>* out) {
  return Custom(key, [out, k = std::string(key)](const bj::value& v) -> Status {
    if (!v.is_array()) return std::unexpected(TypeError(v, k, "array of strings"));
    std::vector<std::string> items;
    for (const auto& e : v.get_array()) {
      if (!e.is_string()) return std::unexpected(TypeError(e, k, "string"));
      items.emplace_back(e.get_string());
    }
    *out = std::move(items);
    return Ok();
  });
}

ObjectDecoder& ObjectDecoder::IntList(std::string_view key, std::vector<int64_t>* out) {
  return Custom(key, [out, k = std::string(key)](const bj::value& v) -> Status {
    if (!v.is_array()) return std::unexpected(TypeError(v, k, "array of integers"));
    std::vector<int64_t> items;
    for (const auto& e : v.get_array()) {
      auto n = AsInt(e, k);
      if (!n) return std::unexpected(n.error());
      items.push_back(*n);
    }
    *out = std::move(items);
    return Ok();
  });
}

Status ObjectDecoder::Decode(const bj::value& v, const DecodeOptions& opts) const {
  if (!v.is_object()) {
    return Fail("json: cannot unmarshal " + std::string(KindName(v)) + " into an object");
  }
  for (const auto& member : v.get_object()) {
    const Field* field = nullptr;
    for (const auto& f : fields_) {
      if (opts.fold_case ? EqualFoldAscii(f.key, member.key()) : f.key == member.key()) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) {
      if (opts.allow_unknown) continue;
      return Fail("json: unknown field " + Quote(member.key()));
    }
    if (member.value().is_null()) continue;
    if (auto st = field->set(member.value()); !st) return st;
  }
  return Ok();
}

}  // namespace ambertide::json
