#include "update/version.h"

namespace ambertide::update {

namespace {

std::optional<std::string> Number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  return std::string(s);
}

// Compares two normalized decimal numbers: negative, zero or positive.
int CompareNumbers(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

}  // namespace

std::optional<Version> ParseVersion(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    if (plus + 1 == text.size()) return std::nullopt;
    text = text.substr(0, plus);
  }
  Version v;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (v.pre.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::string* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    auto n = Number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = std::move(*n);
    text.remove_prefix(i < 2 ? dot + 1 : dot);
  }
  return v;
}

bool Newer(std::string_view a, std::string_view b) {
  auto va = ParseVersion(a);
  auto vb = ParseVersion(b);
  if (!va || !vb) return false;
  for (auto part : {&Version::major, &Version::minor, &Version::patch}) {
    int c = CompareNumbers((*va).*part, (*vb).*part);
    if (c != 0) return c > 0;
  }
  if (va->pre == vb->pre) return false;
  if (va->pre.empty()) return true;
  if (vb->pre.empty()) return false;
  return va->pre > vb->pre;
}

}  // namespace ambertide::update
