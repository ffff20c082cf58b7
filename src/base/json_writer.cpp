#include "base/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace ambertide::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xf];
  out += kHex[(cp >> 8) & 0xf];
  out += kHex[(cp >> 4) & 0xf];
  out += kHex[cp & 0xf];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not valid UTF-8.
size_t Utf8Length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
  }
  if (n == 2 && c < 0xc2) return 0;  // overlong
  if (n == 3) {
    unsigned cp = ((c & 0x0f) << 12) | ((b(i + 1) & 0x3f) << 6) | (b(i + 2) & 0x3f);
    if (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  }
  if (n == 4) {
    unsigned cp = ((c & 0x07) << 18) | ((b(i + 1) & 0x3f) << 12) | ((b(i + 2) & 0x3f) << 6) | (b(i + 3) & 0x3f);
    if (cp < 0x10000 || cp > 0x10ffff) return 0;
  }
  return n;
}

// Printable ASCII that a JSON string holds as it is (the quote and the backslash excepted), with <, > and &
// only when HTML escaping is off: one table for each, looked up once a byte.
using PlainTable = std::array<bool, 256>;
constexpr PlainTable MakePlain(bool escape_html) {
  PlainTable t{};
  for (unsigned c = 0x20; c < 0x80; ++c) {
    t[c] = c != '"' && c != '\\' && !(escape_html && (c == '<' || c == '>' || c == '&'));
  }
  return t;
}
constexpr PlainTable kPlain = MakePlain(false);
constexpr PlainTable kPlainHtml = MakePlain(true);

}  // namespace

void AppendString(std::string& out, std::string_view s, const WriteOptions& opts) {
  // Texts can be megabytes of tool output: plain runs go in as one piece rather than byte by byte.
  out.reserve(out.size() + s.size() + 2);
  const PlainTable& plain = opts.escape_html ? kPlainHtml : kPlain;
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && plain[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&':
          if (opts.escape_html) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
          break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (opts.escape_line_separators && n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      AppendUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string QuoteString(std::string_view s, const WriteOptions& opts) {
  std::string out;
  AppendString(out, s, opts);
  return out;
}

std::string FormatDouble(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  double a = std::fabs(v);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (exp) {
    // "1e-07" reads better as "1e-7", as JavaScript prints it.
    size_t e = out.find('e');
    if (e != std::string::npos && out.size() >= e + 4 && out[e + 2] == '0') {
      out.erase(e + 2, 1);
    }
  }
  return out;
}

void Writer::Newline() {
  out_ += '\n';
  out_.append(stack_.size() * static_cast<size_t>(opts_.indent), ' ');
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  if (opts_.indent > 0) Newline();
}

void Writer::Open(char c) {
  BeforeValue();
  out_ += c;
  stack_.push_back(Level{c == '{'});
}

void Writer::Close(char c) {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty && opts_.indent > 0) Newline();
  out_ += c;
}

Writer& Writer::BeginObject() { Open('{'); return *this; }
Writer& Writer::EndObject() { Close('}'); return *this; }
Writer& Writer::BeginArray() { Open('['); return *this; }
Writer& Writer::EndArray() { Close(']'); return *this; }

Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key, opts_);
  out_ += opts_.indent > 0 ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s, opts_);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  return *this;
}

Writer& Writer::Double(double v) {
  BeforeValue();
  out_ += FormatDouble(v);
  return *this;
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Raw(std::string_view encoded) {
  BeforeValue();
  out_.append(encoded);
  return *this;
}

Writer& Writer::Value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return Null();
    case boost::json::kind::bool_: return Bool(v.get_bool());
    case boost::json::kind::int64: return Int(v.get_int64());
    case boost::json::kind::uint64: return Uint(v.get_uint64());
    case boost::json::kind::double_: return Double(v.get_double());
    case boost::json::kind::string: return String(v.get_string());
    case boost::json::kind::array:
      BeginArray();
      for (const auto& e : v.get_array()) Value(e);
      return EndArray();
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      BeginObject();
      if (opts_.sort_keys) {
        std::vector<const boost::json::key_value_pair*> members;
        members.reserve(obj.size());
        for (const auto& kv : obj) members.push_back(&kv);
        std::sort(members.begin(), members.end(),
                  [](auto* a, auto* b) { return a->key() < b->key(); });
        for (auto* kv : members) Key(kv->key()).Value(kv->value());
      } else {
        for (const auto& kv : obj) Key(kv.key()).Value(kv.value());
      }
      return EndObject();
    }
  }
  return *this;
}

std::string Write(const boost::json::value& v, const WriteOptions& opts) {
  Writer w(opts);
  w.Value(v);
  return w.Take();
}

}  // namespace ambertide::json
