#include "base/exact_json.h"

#include <limits>

namespace ambertide::json {

// The parser: one pass over the text with an explicit stack of open containers. Elements and members of
// an open container wait on a scratch stack and are moved into the document, contiguous, when it closes.
class ExactParser {
 public:
  ExactParser(std::string_view s, size_t max_depth, ExactDoc& doc) : s_(s), max_depth_(max_depth), doc_(doc) {}

  Status Run(size_t* used) {
    if (s_.size() >= std::numeric_limits<uint32_t>::max() / 4) return Fail("json: text too long");
    for (;;) {
      // A value is expected here.
      SkipSpace();
      if (pos_ >= s_.size()) return Eof();
      char c = s_[pos_];
      uint32_t id = 0;
      if (c == '{' || c == '[') {
        bool obj = c == '{';
        if (stack_.size() >= max_depth_) return Invalid("exceeded max depth");
        id = NewNode(obj ? ExactKind::kObject : ExactKind::kArray);
        ++pos_;
        stack_.push_back(Frame{obj, id, obj ? members_.size() : kids_.size()});
        SkipSpace();
        if (pos_ >= s_.size()) return Eof();
        if (s_[pos_] == (obj ? '}' : ']')) {
          ++pos_;
          id = Close();
        } else {
          if (obj) {
            if (auto st = Key(); !st) return st;
          }
          continue;
        }
      } else {
        auto v = Scalar();
        if (!v) return std::unexpected(v.error());
        id = *v;
      }
      // A value is complete: attach it to its container, then read what follows it.
      for (;;) {
        if (stack_.empty()) {
          doc_.root_ = id;
          if (used != nullptr) *used = pos_;
          return Ok();
        }
        Frame& f = stack_.back();
        if (f.object) {
          members_.back().value = id;
        } else {
          kids_.push_back(id);
        }
        SkipSpace();
        if (pos_ >= s_.size()) return Eof();
        char d = s_[pos_];
        if (d == ',') {
          ++pos_;
          if (f.object) {
            SkipSpace();
            if (auto st = Key(); !st) return st;
          }
          break;
        }
        if (d != (f.object ? '}' : ']')) {
          return Invalid(f.object ? "expected ',' or '}' after object member" : "expected ',' or ']' after array element");
        }
        ++pos_;
        id = Close();
      }
    }
  }

 private:
  struct Frame {
    bool object;
    uint32_t node;
    size_t start;  // where its elements or members begin on the scratch stack
  };

  static Status Eof() { return Fail("unexpected end of JSON input"); }
  Status Invalid(std::string_view what) const {
    return Fail("invalid JSON at offset " + std::to_string(pos_) + ": " + std::string(what));
  }

  void SkipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  uint32_t NewNode(ExactKind kind, uint32_t a = 0, uint32_t b = 0) {
    doc_.nodes_.push_back(ExactDoc::Node{a, b, kind});
    return static_cast<uint32_t>(doc_.nodes_.size() - 1);
  }

  // Closes the innermost container and returns its node.
  uint32_t Close() {
    Frame f = stack_.back();
    stack_.pop_back();
    auto& node = doc_.nodes_[f.node];
    if (f.object) {
      node.a = static_cast<uint32_t>(doc_.members_.size());
      node.b = static_cast<uint32_t>(members_.size() - f.start);
      doc_.members_.insert(doc_.members_.end(), members_.begin() + static_cast<ptrdiff_t>(f.start),
                           members_.end());
      members_.resize(f.start);
    } else {
      node.a = static_cast<uint32_t>(doc_.kids_.size());
      node.b = static_cast<uint32_t>(kids_.size() - f.start);
      doc_.kids_.insert(doc_.kids_.end(), kids_.begin() + static_cast<ptrdiff_t>(f.start), kids_.end());
      kids_.resize(f.start);
    }
    return f.node;
  }

  // A member's key and its colon; the member waits on the scratch stack for its value.
  Status Key() {
    if (pos_ >= s_.size()) return Eof();
    if (s_[pos_] != '"') return Invalid("expected a string as object key");
    uint32_t off = static_cast<uint32_t>(doc_.pool_.size());
    if (auto st = String(); !st) return st;
    uint32_t len = static_cast<uint32_t>(doc_.pool_.size() - off);
    SkipSpace();
    if (pos_ >= s_.size()) return Eof();
    if (s_[pos_] != ':') return Invalid("expected ':' after object key");
    ++pos_;
    members_.push_back(ExactDoc::Member{off, len, 0});
    return Ok();
  }

  Result<uint32_t> Scalar() {
    char c = s_[pos_];
    if (c == '"') {
      uint32_t off = static_cast<uint32_t>(doc_.pool_.size());
      if (auto st = String(); !st) return std::unexpected(st.error());
      return NewNode(ExactKind::kString, off, static_cast<uint32_t>(doc_.pool_.size() - off));
    }
    if (c == '-' || (c >= '0' && c <= '9')) return Number();
    for (auto [word, kind, value] : {std::tuple{std::string_view("true"), ExactKind::kBool, 1u},
                                     std::tuple{std::string_view("false"), ExactKind::kBool, 0u},
                                     std::tuple{std::string_view("null"), ExactKind::kNull, 0u}}) {
      if (c != word[0]) continue;
      std::string_view rest = s_.substr(pos_);
      if (rest.size() < word.size()) {
        if (word.starts_with(rest)) return std::unexpected(Eof().error());
        return std::unexpected(Invalid("invalid literal").error());
      }
      if (!rest.starts_with(word)) return std::unexpected(Invalid("invalid literal").error());
      pos_ += word.size();
      return NewNode(kind, value);
    }
    return std::unexpected(Invalid("invalid character '" + std::string(1, c) + "' looking for a value").error());
  }

  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  Result<uint32_t> Number() {
    size_t start = pos_;
    auto at_end = [&] { return pos_ >= s_.size(); };
    auto fail = [&](std::string_view what) -> Result<uint32_t> {
      if (at_end()) return std::unexpected(Eof().error());
      return std::unexpected(Invalid(what).error());
    };
    if (s_[pos_] == '-') ++pos_;
    if (at_end() || !Digit(s_[pos_])) return fail("invalid number");
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (!at_end() && Digit(s_[pos_])) ++pos_;
    }
    if (!at_end() && s_[pos_] == '.') {
      ++pos_;
      if (at_end() || !Digit(s_[pos_])) return fail("invalid number: no digit after the decimal point");
      while (!at_end() && Digit(s_[pos_])) ++pos_;
    }
    if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (at_end() || !Digit(s_[pos_])) return fail("invalid number: no digit in the exponent");
      while (!at_end() && Digit(s_[pos_])) ++pos_;
    }
    uint32_t off = static_cast<uint32_t>(doc_.pool_.size());
    doc_.pool_.append(s_.substr(start, pos_ - start));
    return NewNode(ExactKind::kNumber, off, static_cast<uint32_t>(pos_ - start));
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits at s_[i]; -1 when they are not there.
  int U4(size_t i) const {
    if (i + 4 > s_.size()) return -1;
    int v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int h = Hex(s_[i + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  static void AppendRune(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  // Length of the valid UTF-8 sequence at s_[i] (i < size), or 0.
  size_t Utf8Length(size_t i) const {
    auto b = [&](size_t k) -> unsigned { return k < s_.size() ? static_cast<unsigned char>(s_[k]) : 0u; };
    unsigned c = b(i);
    auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xbf) {
      unsigned x = b(k);
      return k < s_.size() && x >= lo && x <= hi;
    };
    if (c >= 0xc2 && c <= 0xdf) return cont(i + 1) ? 2 : 0;
    if (c >= 0xe0 && c <= 0xef) {
      unsigned lo = c == 0xe0 ? 0xa0 : 0x80;
      unsigned hi = c == 0xed ? 0x9f : 0xbf;
      return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
    }
    if (c >= 0xf0 && c <= 0xf4) {
      unsigned lo = c == 0xf0 ? 0x90 : 0x80;
      unsigned hi = c == 0xf4 ? 0x8f : 0xbf;
      return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    }
    return 0;
  }

  // A string literal at s_[pos_] (the opening quote), decoded onto the document's pool.
  Status String() {
    std::string& out = doc_.pool_;
    ++pos_;
    for (;;) {
      size_t run = pos_;
      while (pos_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(s_.substr(run, pos_ - run));
      if (pos_ >= s_.size()) return Eof();
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return Ok();
      }
      if (c < 0x20) return Invalid("control character in string literal");
      if (c >= 0x80) {
        size_t n = Utf8Length(pos_);
        if (n == 0) {
          out += "\xef\xbf\xbd";
          ++pos_;
        } else {
          out.append(s_.substr(pos_, n));
          pos_ += n;
        }
        continue;
      }
      // An escape.
      if (pos_ + 1 >= s_.size()) return Eof();
      char e = s_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          int u = U4(pos_);
          if (u < 0) {
            if (pos_ + 4 > s_.size()) return Eof();
            return Invalid("invalid \\u escape in string literal");
          }
          pos_ += 4;
          uint32_t cp = static_cast<uint32_t>(u);
          if (cp >= 0xd800 && cp < 0xe000) {
            // A pair only when a low surrogate escape follows a high one; anything else is U+FFFD and the
            // next escape is read on its own.
            int lo = pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u' ? U4(pos_ + 2) : -1;
            if (cp < 0xdc00 && lo >= 0xdc00 && lo < 0xe000) {
              cp = 0x10000 + ((cp - 0xd800) << 10) + (static_cast<uint32_t>(lo) - 0xdc00);
              pos_ += 6;
            } else {
              cp = 0xfffd;
            }
          }
          AppendRune(out, cp);
          break;
        }
        default:
          return Invalid("invalid escape in string literal");
      }
    }
  }

  std::string_view s_;
  size_t max_depth_;
  ExactDoc& doc_;
  size_t pos_ = 0;
  std::vector<Frame> stack_;
  std::vector<uint32_t> kids_;
  std::vector<ExactDoc::Member> members_;
};

Result<ExactDoc> ExactDoc::ParseFirst(std::string_view text, size_t* used, size_t max_depth) {
  ExactDoc doc;
  ExactParser p(text, max_depth, doc);
  if (auto st = p.Run(used); !st) return std::unexpected(st.error());
  return doc;
}

ExactKind ExactValue::kind() const { return doc_->nodes_[id_].kind; }

bool ExactValue::boolean() const {
  const auto& n = doc_->nodes_[id_];
  return n.kind == ExactKind::kBool && n.a != 0;
}

std::string_view ExactValue::text() const {
  const auto& n = doc_->nodes_[id_];
  if (n.kind != ExactKind::kString && n.kind != ExactKind::kNumber) return {};
  return std::string_view(doc_->pool_).substr(n.a, n.b);
}

size_t ExactValue::size() const {
  const auto& n = doc_->nodes_[id_];
  return n.kind == ExactKind::kArray || n.kind == ExactKind::kObject ? n.b : 0;
}

ExactValue ExactValue::at(size_t i) const {
  return ExactValue(doc_, doc_->kids_[doc_->nodes_[id_].a + i]);
}

std::string_view ExactValue::key(size_t i) const {
  const auto& m = doc_->members_[doc_->nodes_[id_].a + i];
  return std::string_view(doc_->pool_).substr(m.key_off, m.key_len);
}

ExactValue ExactValue::value(size_t i) const {
  return ExactValue(doc_, doc_->members_[doc_->nodes_[id_].a + i].value);
}

std::optional<ExactValue> ExactValue::find(std::string_view k) const {
  if (!is_object()) return std::nullopt;
  for (size_t i = size(); i-- > 0;) {
    if (key(i) == k) return value(i);
  }
  return std::nullopt;
}

}  // namespace ambertide::json
