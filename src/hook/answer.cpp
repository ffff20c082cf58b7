#include "hook/answer.h"

#include <utf8proc.h>

#include <algorithm>

#include "base/unicode.h"

namespace ambertide::hook {

json::WriteOptions AnswerWriteOptions() {
  return json::WriteOptions{.sort_keys = false, .indent = 0, .escape_html = false, .escape_line_separators = true};
}

bool blank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0 || !IsUnicodeSpace(cp)) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

bool contains(KeySet set, std::string_view key) {
  return std::find(set.begin(), set.end(), key) != set.end();
}

std::vector<uint32_t> sortedMembers(json::ExactValue object) {
  std::vector<uint32_t> order(object.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return object.key(a) < object.key(b); });
  // Of equal keys the stable sort keeps document order, so the last of each run is the one to keep.
  std::vector<uint32_t> out;
  out.reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && object.key(order[i]) == object.key(order[i + 1])) continue;
    out.push_back(order[i]);
  }
  return out;
}

Out Out::Text(std::string s) {
  Out o(Kind::kText);
  o.text_ = std::move(s);
  return o;
}

Out Out::Bool(bool b) {
  Out o(Kind::kBool);
  o.bool_ = b;
  return o;
}

Out Out::Object() { return Out(Kind::kObject); }

Out Out::Rewrite(json::ExactValue v, Swap swap, KeySet skip) {
  Out o(Kind::kRewrite);
  o.value_ = v;
  o.swap_ = std::move(swap);
  o.skip_ = skip;
  return o;
}

Out& Out::Hold(std::shared_ptr<const void> owner) {
  owner_ = std::move(owner);
  return *this;
}

Out& Out::Set(std::string key, Out value) {
  for (auto& [k, v] : members_) {
    if (k == key) {
      v = std::move(value);
      return *this;
    }
  }
  members_.emplace_back(std::move(key), std::move(value));
  return *this;
}

std::optional<std::string> Out::AsString() const {
  if (kind_ == Kind::kText) return text_;
  if (kind_ == Kind::kRewrite && value_->is_string()) {
    std::string_view s = value_->text();
    if (swap_ && !blank(s) && !contains(skip_, "")) return swap_(s);
    return std::string(s);
  }
  return std::nullopt;
}

namespace {

// Writes v depth first without recursion: one frame per open container.
void WriteRewrite(json::Writer& w, json::ExactValue root, const Swap& swap, KeySet skip) {
  struct Frame {
    json::ExactValue v;
    std::vector<uint32_t> order;  // objects: members to write
    size_t next = 0;
    bool skipped = false;  // under a skipped key: written as it is
  };
  std::vector<Frame> stack;
  // Writes a value; containers open a frame instead.
  auto emit = [&](json::ExactValue v, bool skipped) {
    switch (v.kind()) {
      case json::ExactKind::kNull: w.Null(); break;
      case json::ExactKind::kBool: w.Bool(v.boolean()); break;
      case json::ExactKind::kNumber: w.Raw(v.text()); break;
      case json::ExactKind::kString:
        if (!skipped && swap && !blank(v.text())) {
          w.String(swap(v.text()));
        } else {
          w.String(v.text());
        }
        break;
      case json::ExactKind::kArray:
        w.BeginArray();
        stack.push_back(Frame{v, {}, 0, skipped});
        break;
      case json::ExactKind::kObject:
        w.BeginObject();
        stack.push_back(Frame{v, sortedMembers(v), 0, skipped});
        break;
    }
  };
  emit(root, contains(skip, ""));
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.v.is_array()) {
      if (f.next == f.v.size()) {
        w.EndArray();
        stack.pop_back();
        continue;
      }
      // Elements carry the array's key, so they are skipped with it.
      emit(f.v.at(f.next++), f.skipped);
      continue;
    }
    if (f.next == f.order.size()) {
      w.EndObject();
      stack.pop_back();
      continue;
    }
    uint32_t m = f.order[f.next++];
    std::string_view key = f.v.key(m);
    bool skipped = f.skipped || contains(skip, key);
    json::ExactValue value = f.v.value(m);
    w.Key(key);
    emit(value, skipped);  // may grow the stack: f is not used after this
  }
}

}  // namespace

void Out::Write(json::Writer& w) const {
  switch (kind_) {
    case Kind::kText: w.String(text_); return;
    case Kind::kBool: w.Bool(bool_); return;
    case Kind::kRewrite: WriteRewrite(w, *value_, swap_, skip_); return;
    case Kind::kObject: {
      std::vector<const std::pair<std::string, Out>*> sorted;
      for (const auto& m : members_) sorted.push_back(&m);
      std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
      w.BeginObject();
      for (const auto* m : sorted) {
        w.Key(m->first);
        m->second.Write(w);
      }
      w.EndObject();
      return;
    }
  }
}

std::string Out::Json() const {
  json::Writer w(AnswerWriteOptions());
  Write(w);
  return w.Take();
}

}  // namespace ambertide::hook
