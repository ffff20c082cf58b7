#include "diag/scrubber.h"

#include <re2/re2.h>

namespace ambertide::diag {

namespace {

const RE2& UrlPattern() {
  // Group 1 the scheme, group 2 the authority (user information and host), then the path, query and
  // fragment: a run of characters other than white space, quotes and angle brackets, in which a backslash
  // counts only together with the character after it when that is not a quote.
  static const RE2 re(R"((?i)\b(https?|wss?)://([^/\s"'<>?#]+)(?:[^\s"'<>\\]|\\[^\s"])*)");
  return re;
}

const RE2& KeyPattern() {
  static const RE2 re(R"(\bat_[A-Za-z0-9_-]{8,})");
  return re;
}

// The names that make a value secret.
#define SECRET_NAME                                                                                   \
  R"(\w*(?:token|secret|password|passwd|passphrase|api_?key|access_?key|private_?key|authorization|)" \
  R"(cookie|credential)\w*)"

const RE2& JsonMemberPattern() {
  // "name": "value", or \"name\": \"value\" inside an escaped string.
  static const RE2 re(R"((?i)(\\*")()" SECRET_NAME R"()(\\*")\s*:\s*(\\*")(?:[^"\\]|\\[^"])*(\\*"))");
  return re;
}

const RE2& ParamPattern() {
  static const RE2 re(R"((?i)\b()" SECRET_NAME R"()=[^\s&"'<>,;\\]+)");
  return re;
}

#undef SECRET_NAME

const RE2& SchemeCredentialPattern() {
  static const RE2 re(R"((?i)\b(bearer|basic)(\s+)[A-Za-z0-9._~+/=-]{8,})");
  return re;
}

const RE2& JwtPattern() {
  static const RE2 re(R"(\beyJ[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]*)");
  return re;
}

const RE2& PrivateKeyPattern() {
  // To the end marker, or to the end of the line when there is none (a cut block is still a secret).
  static const RE2 re(
      R"((?m)-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----.*?(?:-----END [A-Z0-9 ]*PRIVATE KEY-----|$))");
  return re;
}

void ReplaceSecret(std::string& text, std::string_view secret) {
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, from)) {
    out.append(text, from, at - from);
    out += kRedacted;
    from = at + secret.size();
  }
  if (from == 0) return;
  out.append(text, from);
  text = std::move(out);
}

std::string CutUrls(const std::string& text) {
  const RE2& re = UrlPattern();
  re2::StringPiece input(text);
  re2::StringPiece groups[3];
  std::string out;
  size_t from = 0;
  while (from <= text.size() && re.Match(input, from, text.size(), RE2::UNANCHORED, groups, 3)) {
    size_t start = static_cast<size_t>(groups[0].data() - text.data());
    out.append(text, from, start - from);
    out.append(groups[1].data(), groups[1].size()).append("://");
    std::string_view authority(groups[2].data(), groups[2].size());
    // User information ("user:password@") is a credential, not part of the host.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    out += authority;
    from = start + groups[0].size();
  }
  out.append(text, from);
  return out;
}

}  // namespace

std::string Scrubber::Scrub(std::string_view text) const {
  std::string s(text);
  for (const auto& secret : secrets_) {
    if (secret.size() >= kMinSecretLength) ReplaceSecret(s, secret);
  }
  s = CutUrls(s);
  RE2::GlobalReplace(&s, KeyPattern(), "at_[redacted]");
  RE2::GlobalReplace(&s, PrivateKeyPattern(), "[redacted]");
  RE2::GlobalReplace(&s, JwtPattern(), "[redacted]");
  RE2::GlobalReplace(&s, SchemeCredentialPattern(), R"(\1\2[redacted])");
  RE2::GlobalReplace(&s, JsonMemberPattern(), R"(\1\2\3:\4[redacted]\5)");
  RE2::GlobalReplace(&s, ParamPattern(), R"(\1=[redacted])");
  // Removing a credential may join what stood around it ("https://h" + removed block + "/path"): the URL
  // and key rules run once more over the result.
  s = CutUrls(s);
  RE2::GlobalReplace(&s, KeyPattern(), "at_[redacted]");
  return s;
}

}  // namespace ambertide::diag
