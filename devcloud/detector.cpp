#include "devcloud/detector.h"

#include <re2/re2.h>

#include <algorithm>
#include <functional>
#include <map>

namespace ambertide::devcloud {

namespace {

// Group 1 is the finding; the rest of a match (a character before it) only bounds it.
const RE2& EmailRe() {
  static const RE2 re(
      R"((?:^|[^A-Za-z0-9._%+&:/=-])([A-Za-z0-9._%+-]+@[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)"
      R"((?:\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)*\.[A-Za-z]{2,}))");
  return re;
}
const RE2& CardRe() {
  static const RE2 re(R"(\b([0-9](?:[ -]?[0-9]){12,18})\b)");
  return re;
}
const RE2& IbanRe() {
  static const RE2 re(R"(\b([A-Z]{2}[0-9]{2}(?: ?[A-Z0-9]){11,30}))");
  return re;
}
const RE2& AwsRe() {
  static const RE2 re(R"(\b((?:AKIA|ASIA|AGPA|AIDA|AROA|ANPA|ANVA|AIPA)[0-9A-Z]{16})\b)");
  return re;
}
const RE2& GoogleRe() {
  static const RE2 re(R"(\b(AIza[0-9A-Za-z_\-]{35}))");
  return re;
}
const RE2& PrivateKeyRe() {
  // An unterminated block runs to the end of the text.
  static const RE2 re(R"((-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----(?s:.*?)(?:-----END [A-Z0-9 ]*PRIVATE KEY-----|\z)))");
  return re;
}

// Calls found(start, end) for the first group of every match, left to right. found answers where the
// finding it accepted ends (or start when it accepted none); the search goes on after the match.
void Scan(const RE2& re, std::string_view text, const std::function<void(size_t, size_t)>& found) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[2];
  size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    size_t whole_end = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
    if (groups[1].data() != nullptr) {
      size_t start = static_cast<size_t>(groups[1].data() - text.data());
      found(start, start + groups[1].size());
    }
    pos = std::max(whole_end, pos + 1);
  }
}

// The IBAN lengths of the countries that use them.
const std::map<std::string_view, size_t>& IbanLengths() {
  static const std::map<std::string_view, size_t> lengths = {
      {"AD", 24}, {"AE", 23}, {"AL", 28}, {"AT", 20}, {"AZ", 28}, {"BA", 20}, {"BE", 16}, {"BG", 22},
      {"BH", 22}, {"BR", 29}, {"CH", 21}, {"CR", 22}, {"CY", 28}, {"CZ", 24}, {"DE", 22}, {"DK", 18},
      {"DO", 28}, {"EE", 20}, {"EG", 29}, {"ES", 24}, {"FI", 18}, {"FO", 18}, {"FR", 27}, {"GB", 22},
      {"GE", 22}, {"GI", 23}, {"GL", 18}, {"GR", 27}, {"GT", 28}, {"HR", 21}, {"HU", 28}, {"IE", 22},
      {"IL", 23}, {"IS", 26}, {"IT", 27}, {"JO", 30}, {"KW", 30}, {"KZ", 20}, {"LB", 28}, {"LI", 21},
      {"LT", 20}, {"LU", 20}, {"LV", 21}, {"MC", 27}, {"MD", 24}, {"ME", 22}, {"MK", 19}, {"MR", 27},
      {"MT", 31}, {"MU", 30}, {"NL", 18}, {"NO", 15}, {"PK", 24}, {"PL", 28}, {"PS", 29}, {"PT", 25},
      {"QA", 29}, {"RO", 24}, {"RS", 22}, {"SA", 24}, {"SE", 24}, {"SI", 19}, {"SK", 24}, {"SM", 27},
      {"TN", 24}, {"TR", 26}, {"UA", 29}, {"VG", 24}, {"XK", 20},
  };
  return lengths;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The significant characters of a candidate (digits, or IBAN letters and digits) with the offset just after
// each, so that a shorter valid prefix can be cut at the right byte.
struct Compact {
  std::string chars;
  std::vector<size_t> ends;
};
Compact CompactOf(std::string_view text, size_t start, size_t end) {
  Compact c;
  for (size_t i = start; i < end; ++i) {
    if (text[i] == ' ' || text[i] == '-') continue;
    c.chars += text[i];
    c.ends.push_back(i + 1);
  }
  return c;
}

}  // namespace

bool LuhnValid(std::string_view digits) {
  if (digits.empty()) return false;
  int sum = 0;
  bool twice = false;
  for (size_t i = digits.size(); i-- > 0;) {
    if (!IsDigit(digits[i])) return false;
    int d = digits[i] - '0';
    if (twice) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    twice = !twice;
  }
  return sum % 10 == 0;
}

bool IbanValid(std::string_view iban) {
  if (iban.size() < 15 || iban.size() > 34) return false;
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (!upper(iban[0]) || !upper(iban[1]) || !IsDigit(iban[2]) || !IsDigit(iban[3])) return false;
  auto known = IbanLengths().find(iban.substr(0, 2));
  if (known != IbanLengths().end() && known->second != iban.size()) return false;
  // The first four characters move to the end; letters count as 10..35; the number mod 97 must be 1.
  std::string moved = std::string(iban.substr(4)) + std::string(iban.substr(0, 4));
  int rem = 0;
  for (char c : moved) {
    if (IsDigit(c)) {
      rem = (rem * 10 + (c - '0')) % 97;
    } else if (upper(c)) {
      rem = (rem * 100 + (c - 'A' + 10)) % 97;
    } else {
      return false;
    }
  }
  return rem == 1;
}

std::vector<Finding> Detect(std::string_view text) {
  std::vector<Finding> all;
  auto add = [&](std::string_view category) {
    return [&all, category](size_t start, size_t end) { all.push_back(Finding{start, end, category}); };
  };
  Scan(EmailRe(), text, add(kEmail));
  Scan(AwsRe(), text, add(kAwsAccessKey));
  Scan(GoogleRe(), text, add(kGoogleApiKey));
  Scan(PrivateKeyRe(), text, add(kPrivateKey));
  // Cards: the longest prefix of 13 to 19 digits that passes the Luhn check.
  Scan(CardRe(), text, [&](size_t start, size_t end) {
    Compact c = CompactOf(text, start, end);
    for (size_t n = std::min<size_t>(c.chars.size(), 19); n >= 13; --n) {
      if (LuhnValid(std::string_view(c.chars).substr(0, n))) {
        all.push_back(Finding{start, c.ends[n - 1], kCardNumber});
        return;
      }
    }
  });
  // IBANs: the country's length when it is known, else the longest valid prefix.
  Scan(IbanRe(), text, [&](size_t start, size_t end) {
    Compact c = CompactOf(text, start, end);
    auto known = IbanLengths().find(std::string_view(c.chars).substr(0, 2));
    size_t hi = known != IbanLengths().end() ? known->second : std::min<size_t>(c.chars.size(), 34);
    size_t lo = known != IbanLengths().end() ? known->second : 15;
    for (size_t n = std::min(hi, c.chars.size()); n >= lo && n > 0; --n) {
      if (IbanValid(std::string_view(c.chars).substr(0, n))) {
        all.push_back(Finding{start, c.ends[n - 1], kIban});
        return;
      }
    }
  });
  std::sort(all.begin(), all.end(), [](const Finding& a, const Finding& b) {
    return a.start != b.start ? a.start < b.start : a.end > b.end;
  });
  std::vector<Finding> out;
  for (const auto& f : all) {
    if (!out.empty() && f.start < out.back().end) continue;
    out.push_back(f);
  }
  return out;
}

}  // namespace ambertide::devcloud
