#include "codinghooks/json_doc.h"

#include <algorithm>
#include <optional>

#include "base/json_writer.h"

namespace ambertide::codinghooks {

// ---- values built in memory ----

Node Node::Bool(bool b) {
  Node n;
  n.kind = Kind::kBool;
  n.scalar = b ? "true" : "false";
  return n;
}

Node Node::Number(std::string text) {
  Node n;
  n.kind = Kind::kNumber;
  n.scalar = std::move(text);
  return n;
}

Node Node::String(std::string s) {
  Node n;
  n.kind = Kind::kString;
  n.scalar = std::move(s);
  return n;
}

Node Node::Array() {
  Node n;
  n.kind = Kind::kArray;
  return n;
}

Node Node::Object() {
  Node n;
  n.kind = Kind::kObject;
  return n;
}

Node* Node::Find(std::string_view key) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return &items[i];
  }
  return nullptr;
}

const Node* Node::Find(std::string_view key) const { return const_cast<Node*>(this)->Find(key); }

Node& Node::Set(std::string key, Node value) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] != key) continue;
    // The member keeps its place and key text; only its value is new.
    value.elem_begin = items[i].elem_begin;
    value.value_at = items[i].value_at;
    value.sep_begin = items[i].sep_begin;
    items[i] = std::move(value);
    changed = true;
    return items[i];
  }
  keys.push_back(std::move(key));
  items.push_back(std::move(value));
  changed = true;
  return items.back();
}

void Node::Erase(std::string_view key) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] != key) continue;
    keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(i));
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
    changed = true;
    return;
  }
}

Node& Node::Append(Node value) {
  items.push_back(std::move(value));
  changed = true;
  return items.back();
}

void Node::EraseAt(size_t i) {
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
  changed = true;
}

bool CanonicalEqual(const Node& a, const Node& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
    case Kind::kNumber:
    case Kind::kString:
      return a.scalar == b.scalar;
    case Kind::kArray:
      if (a.items.size() != b.items.size()) return false;
      for (size_t i = 0; i < a.items.size(); ++i) {
        if (!CanonicalEqual(a.items[i], b.items[i])) return false;
      }
      return true;
    case Kind::kObject:
      if (a.keys.size() != b.keys.size()) return false;
      for (size_t i = 0; i < a.keys.size(); ++i) {
        const Node* other = b.Find(a.keys[i]);
        if (other == nullptr || !CanonicalEqual(a.items[i], *other)) return false;
      }
      return true;
  }
  return false;
}

// ---- reader ----

namespace {

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  Result<Node> Document() {
    SkipSpace();
    auto v = Value(0);
    if (!v) return v;
    SkipSpace();
    if (pos_ != s_.size()) return Err("unexpected text after the value");
    return v;
  }

 private:
  std::unexpected<Error> Err(std::string_view what) const {
    return Fail("json: " + std::string(what) + " at offset " + std::to_string(pos_));
  }

  void SkipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Result<Node> Value(int depth) {
    if (pos_ >= s_.size()) return Err("unexpected end of text");
    size_t start = pos_;
    Node n;
    char c = s_[pos_];
    if (c == '{' || c == '[') {
      if (depth + 1 > kMaxDepth) return Err("nesting too deep");
      auto r = c == '{' ? Object(depth + 1) : Array(depth + 1);
      if (!r) return r;
      n = std::move(*r);
    } else if (c == '"') {
      auto str = String();
      if (!str) return std::unexpected(str.error());
      n = Node::String(std::move(*str));
    } else if (c == 't' || c == 'f' || c == 'n') {
      if (Literal("true")) {
        n = Node::Bool(true);
      } else if (Literal("false")) {
        n = Node::Bool(false);
      } else if (Literal("null")) {
        n = Node::Null();
      } else {
        return Err("invalid literal");
      }
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      auto num = Number();
      if (!num) return std::unexpected(num.error());
      n = Node::Number(std::move(*num));
    } else {
      return Err("unexpected character");
    }
    n.begin = start;
    n.end = pos_;
    return n;
  }

  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  Result<std::string> Number() {
    size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size() || !Digit(s_[pos_])) return Err("invalid number");
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && Digit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size() || !Digit(s_[pos_])) return Err("invalid number");
      while (pos_ < s_.size() && Digit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size() || !Digit(s_[pos_])) return Err("invalid number");
      while (pos_ < s_.size() && Digit(s_[pos_])) ++pos_;
    }
    return std::string(s_.substr(start, pos_ - start));
  }

  static void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::optional<uint32_t> Hex4() {
    if (s_.size() - pos_ < 4) return std::nullopt;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_ + static_cast<size_t>(i)];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    pos_ += 4;
    return v;
  }

  // The length of the valid UTF-8 sequence at pos_, or 0.
  size_t Utf8Length() const {
    auto b = [&](size_t i) { return static_cast<unsigned char>(s_[pos_ + i]); };
    size_t left = s_.size() - pos_;
    unsigned char c = b(0);
    auto cont = [&](size_t i) { return i < left && (b(i) & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
      if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      if (c == 0xF0 && b(1) < 0x90) return 0;
      if (c == 0xF4 && b(1) >= 0x90) return 0;
      return 4;
    }
    return 0;
  }

  Result<std::string> String() {
    ++pos_;  // the opening quote
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) return Err("unterminated string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return Err("control character in string");
      if (c == '\\') {
        if (++pos_ >= s_.size()) return Err("unterminated string");
        char e = s_[pos_++];
        switch (e) {
          case '"':
          case '\\':
          case '/':
            out += e;
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            auto cp = Hex4();
            if (!cp) return Err("invalid \\u escape");
            uint32_t v = *cp;
            if (v >= 0xD800 && v <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
              size_t save = pos_;
              pos_ += 2;
              auto low = Hex4();
              if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                v = 0x10000 + ((v - 0xD800) << 10) + (*low - 0xDC00);
              } else {
                pos_ = save;
              }
            }
            if (v >= 0xD800 && v <= 0xDFFF) v = 0xFFFD;  // a lone surrogate
            AppendUtf8(out, v);
            break;
          }
          default:
            return Err("invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      size_t len = Utf8Length();
      if (len == 0) return Err("invalid UTF-8");
      out.append(s_.substr(pos_, len));
      pos_ += len;
    }
  }

  Result<Node> Object(int depth) {
    Node n = Node::Object();
    size_t open = pos_++;
    size_t sep = open + 1;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return n;
    }
    for (;;) {
      if (pos_ >= s_.size() || s_[pos_] != '"') return Err("expected a member name");
      size_t elem = pos_;
      if (n.lead_end == kNoPos) n.lead_end = elem;
      auto key = String();
      if (!key) return std::unexpected(key.error());
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return Err("expected ':'");
      ++pos_;
      SkipSpace();
      auto v = Value(depth);
      if (!v) return v;
      v->elem_begin = elem;
      v->value_at = v->begin;
      v->sep_begin = sep;
      sep = v->end;
      n.trail_begin = v->end;
      Node* prev = n.Find(*key);
      if (prev != nullptr) {
        n.dups.push_back({*key, prev->elem_begin, prev->end, prev->sep_begin});
        *prev = std::move(*v);
      } else {
        n.keys.push_back(std::move(*key));
        n.items.push_back(std::move(*v));
      }
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        SkipSpace();
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return n;
      }
      return Err("expected ',' or '}'");
    }
  }

  Result<Node> Array(int depth) {
    Node n = Node::Array();
    size_t open = pos_++;
    size_t sep = open + 1;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return n;
    }
    for (;;) {
      auto v = Value(depth);
      if (!v) return v;
      if (n.lead_end == kNoPos) n.lead_end = v->begin;
      v->elem_begin = v->begin;
      v->value_at = v->begin;
      v->sep_begin = sep;
      sep = v->end;
      n.trail_begin = v->end;
      n.items.push_back(std::move(*v));
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        SkipSpace();
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return n;
      }
      return Err("expected ',' or ']'");
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// ---- writer ----

struct Style {
  std::string unit = "  ";
  std::string nl = "\n";
};

void AppendScalar(std::string& out, const Node& n) {
  switch (n.kind) {
    case Kind::kNull:
      out += "null";
      break;
    case Kind::kString:
      json::AppendString(out, n.scalar);
      break;
    default:
      out += n.scalar;
  }
}

void AppendPretty(std::string& out, const Node& n, const std::string& indent, const Style& style) {
  if (n.kind != Kind::kArray && n.kind != Kind::kObject) return AppendScalar(out, n);
  bool object = n.kind == Kind::kObject;
  out += object ? '{' : '[';
  if (n.items.empty()) {
    out += object ? '}' : ']';
    return;
  }
  std::string inner = indent + style.unit;
  for (size_t i = 0; i < n.items.size(); ++i) {
    if (i > 0) out += ',';
    out += style.nl;
    out += inner;
    if (object) {
      json::AppendString(out, n.keys[i]);
      out += ": ";
    }
    AppendPretty(out, n.items[i], inner, style);
  }
  out += style.nl;
  out += indent;
  out += object ? '}' : ']';
}

void AppendCompact(std::string& out, const Node& n) {
  if (n.kind != Kind::kArray && n.kind != Kind::kObject) return AppendScalar(out, n);
  bool object = n.kind == Kind::kObject;
  out += object ? '{' : '[';
  for (size_t i = 0; i < n.items.size(); ++i) {
    if (i > 0) out += ", ";
    if (object) {
      json::AppendString(out, n.keys[i]);
      out += ": ";
    }
    AppendCompact(out, n.items[i]);
  }
  out += object ? '}' : ']';
}

// The blanks and tabs that begin the line holding pos.
std::string LineIndent(std::string_view text, size_t pos) {
  size_t nl = pos == 0 ? std::string_view::npos : text.rfind('\n', pos - 1);
  size_t line = nl == std::string_view::npos ? 0 : nl + 1;
  size_t end = line;
  while (end < pos && (text[end] == ' ' || text[end] == '\t')) ++end;
  return std::string(text.substr(line, end - line));
}

// The blanks after the last line break of a separator; nullopt when it holds no line break.
std::optional<std::string> IndentAfterBreak(std::string_view sep) {
  size_t nl = sep.rfind('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view rest = sep.substr(nl + 1);
  size_t end = 0;
  while (end < rest.size() && (rest[end] == ' ' || rest[end] == '\t')) ++end;
  return std::string(rest.substr(0, end));
}

bool Dirty(const Node& n) {
  if (n.begin == kNoPos || n.changed) return true;
  for (const auto& c : n.items) {
    if (Dirty(c)) return true;
  }
  return false;
}

class Renderer {
 public:
  Renderer(std::string_view text, Style style) : text_(text), style_(std::move(style)) {}

  void Value(std::string& out, const Node& n, const std::string& indent) {
    if (n.begin == kNoPos) return AppendPretty(out, n, indent, style_);
    if (!Dirty(n)) {
      out.append(text_.substr(n.begin, n.end - n.begin));
      return;
    }
    Container(out, n);
  }

 private:
  struct Piece {
    size_t elem_begin, sep_begin;
    const Node* node;  // null for an earlier occurrence of a repeated key
    size_t end;
  };

  void Element(std::string& out, const Piece& p) {
    if (p.node == nullptr) {
      out.append(text_.substr(p.elem_begin, p.end - p.elem_begin));
      return;
    }
    out.append(text_.substr(p.elem_begin, p.node->value_at - p.elem_begin));  // the key of a member
    Value(out, *p.node, LineIndent(text_, p.elem_begin));
  }

  void Container(std::string& out, const Node& n) {
    bool object = n.kind == Kind::kObject;
    std::string line_indent = LineIndent(text_, n.begin);
    std::vector<Piece> kept;
    std::vector<size_t> added;
    for (size_t i = 0; i < n.items.size(); ++i) {
      const Node& c = n.items[i];
      if (c.elem_begin == kNoPos) {
        added.push_back(i);
      } else {
        kept.push_back({c.elem_begin, c.sep_begin, &c, 0});
      }
    }
    for (const auto& d : n.dups) {
      const Node* member = n.Find(d.key);
      if (member != nullptr && member->elem_begin != kNoPos)
        kept.push_back({d.elem_begin, d.sep_begin, nullptr, d.end});
    }
    std::sort(kept.begin(), kept.end(),
              [](const Piece& a, const Piece& b) { return a.elem_begin < b.elem_begin; });

    bool had_elements = n.lead_end != kNoPos;
    std::string_view lead = had_elements ? text_.substr(n.begin + 1, n.lead_end - n.begin - 1) : "";
    std::string_view trail = had_elements ? text_.substr(n.trail_begin, n.end - 1 - n.trail_begin) : "";
    std::optional<std::string> elem_indent =
        had_elements ? IndentAfterBreak(lead) : line_indent + style_.unit;
    bool multi_line = elem_indent.has_value();

    auto append_new = [&](size_t i) {
      const Node& c = n.items[i];
      if (object) {
        json::AppendString(out, n.keys[i]);
        out += ": ";
      }
      if (multi_line) {
        AppendPretty(out, c, *elem_indent, style_);
      } else {
        AppendCompact(out, c);
      }
    };

    out += object ? '{' : '[';
    if (!kept.empty()) {
      for (size_t j = 0; j < kept.size(); ++j) {
        const Piece& p = kept[j];
        out.append(j == 0 ? lead : text_.substr(p.sep_begin, p.elem_begin - p.sep_begin));
        Element(out, p);
      }
      for (size_t i : added) {
        if (multi_line) {
          out += ',';
          out += style_.nl;
          out += *elem_indent;
        } else {
          out += ", ";
        }
        append_new(i);
      }
      out.append(trail);
    } else if (!added.empty()) {
      for (size_t j = 0; j < added.size(); ++j) {
        if (j > 0) out += multi_line ? "," : ", ";
        if (multi_line) {
          out += style_.nl;
          out += *elem_indent;
        }
        append_new(added[j]);
      }
      if (multi_line) {
        out += style_.nl;
        out += line_indent;
      }
    }
    out += object ? '}' : ']';
  }

  std::string_view text_;
  Style style_;
};

Style DetectStyle(const Document& doc) {
  Style style;
  size_t nl = doc.text.find('\n');
  if (nl != std::string::npos && nl > 0 && doc.text[nl - 1] == '\r') style.nl = "\r\n";
  const Node& root = doc.root;
  if ((root.is_object() || root.is_array()) && root.lead_end != kNoPos) {
    std::string_view lead = std::string_view(doc.text).substr(root.begin + 1, root.lead_end - root.begin - 1);
    auto indent = IndentAfterBreak(lead);
    std::string base = LineIndent(doc.text, root.begin);
    if (indent && indent->size() > base.size() && indent->starts_with(base)) {
      style.unit = indent->substr(base.size());
    }
  }
  return style;
}

}  // namespace

Result<Document> Read(std::string_view text) {
  Document doc;
  if (text.starts_with("\xEF\xBB\xBF")) {
    doc.bom = true;
    text.remove_prefix(3);
  }
  doc.text = std::string(text);
  Reader reader(doc.text);
  auto root = reader.Document();
  if (!root) return std::unexpected(root.error());
  doc.root = std::move(*root);
  return doc;
}

std::string Render(const Document& doc) {
  std::string out;
  if (doc.bom) out = "\xEF\xBB\xBF";
  if (doc.root.begin == kNoPos) {
    out += Encode(doc.root);
    return out;
  }
  std::string_view text = doc.text;
  out.append(text.substr(0, doc.root.begin));
  Renderer r(text, DetectStyle(doc));
  r.Value(out, doc.root, LineIndent(text, doc.root.begin));
  out.append(text.substr(doc.root.end));
  return out;
}

std::string Encode(const Node& value) {
  std::string out;
  AppendPretty(out, value, "", Style{});
  out += '\n';
  return out;
}

}  // namespace ambertide::codinghooks
