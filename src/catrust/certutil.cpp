#include "catrust/certutil.h"

#include <cctype>
#include <charconv>

#include "base/strings.h"
#include "platform/cert_store.h"

namespace ambertide::catrust {

namespace {

constexpr std::string_view kPrefix = "CertUtil: ";

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (eol == std::string_view::npos) break;
    text.remove_prefix(eol + 1);
  }
  return out;
}

// The length of the UTF-8 sequence at the start of s, or 0 when it is not one.
size_t Utf8Length(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

std::optional<uint32_t> ParseHex32(std::string_view s) {
  if (s.size() != 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
            : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
            : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                        : -1;
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return v;
}

// The value after the first ": " of a line whose label (trimmed) is the given one.
std::optional<std::string_view> Field(std::string_view line, std::string_view label) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || TrimSpace(line.substr(0, colon)) != label) return std::nullopt;
  return TrimSpace(line.substr(colon + 1));
}

// A hash as 40 upper-case digits, or empty when the text is not one (spaces between digits allowed).
std::string NormalizeHash(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out.size() == 40 ? out : std::string();
}

}  // namespace

std::filesystem::path CertutilPath(const std::filesystem::path& system_dir) {
  return system_dir / kCertutilProgram;
}

std::vector<std::string> AddStoreArgs(const std::filesystem::path& file) {
  return {"-addstore", "-f", std::string(kRootStore), file.string()};
}

std::vector<std::string> DelStoreArgs(std::string_view sha1) {
  return {"-delstore", std::string(kRootStore), std::string(sha1)};
}

std::vector<std::string> ListStoreArgs() { return {"-store", std::string(kRootStore)}; }

std::string DecodeOutput(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    if (bytes[i] == '\r') {
      out += '\n';
      i += (i + 1 < bytes.size() && bytes[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    size_t n = Utf8Length(bytes.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(bytes.substr(i, n));
    i += n;
  }
  return std::string(TrimSpace(out));
}

Status RunStatus(const std::vector<std::string>& args, const CertutilRun& run) {
  std::string name = "certutil " + (args.empty() ? std::string() : args[0]);
  if (run.start_error) return Fail(name + ": " + *run.start_error);
  if (run.exit_code == 0) return Ok();
  if (!args.empty() && args[0] == "-delstore") {
    auto outcome = ParseOutcome(run.output);
    bool not_found = static_cast<uint32_t>(run.exit_code) == kCryptENotFound ||
                     (outcome && !outcome->succeeded && outcome->hresult == kCryptENotFound);
    // The text stays certutil's own; the identity lets the store report the certificate as not found.
    if (not_found)
      return Fail(Error(platform::kErrCertNotFound).Rewrite(name + ": " + DecodeOutput(run.output)));
  }
  return Fail(name + ": " + DecodeOutput(run.output));
}

std::optional<CertutilOutcome> ParseOutcome(std::string_view output) {
  std::optional<CertutilOutcome> last;
  bool want_message = false;
  for (std::string_view line : Lines(output)) {
    line = TrimSpace(line);
    if (!line.starts_with(kPrefix)) continue;
    std::string_view rest = line.substr(kPrefix.size());
    if (!rest.starts_with('-')) {
      // The explanation that follows a failure's status line.
      if (want_message && last) last->message = std::string(rest);
      want_message = false;
      continue;
    }
    // "-addstore command ..." in English, "-addstore-Befehl ..." in German: the command is the switch.
    size_t end = 1;
    while (end < rest.size() && std::isalnum(static_cast<unsigned char>(rest[end]))) ++end;
    CertutilOutcome o{.command = std::string(rest.substr(0, end))};
    size_t hex = rest.find("0x");
    auto code = hex == std::string_view::npos ? std::nullopt : ParseHex32(rest.substr(hex + 2, 8));
    if (code) {
      o.hresult = *code;
      size_t open = rest.find('(', hex);
      size_t close = rest.find(')', open);
      if (open != std::string_view::npos && close != std::string_view::npos) {
        std::string_view inner = TrimSpace(rest.substr(open + 1, close - open - 1));
        size_t space = inner.rfind(' ');
        o.symbol = std::string(space == std::string_view::npos ? inner : inner.substr(space + 1));
      }
    } else {
      o.succeeded = true;
    }
    want_message = !o.succeeded;
    last = std::move(o);
  }
  return last;
}

std::vector<StoreListingEntry> ParseStoreListing(std::string_view output) {
  std::vector<StoreListingEntry> entries;
  StoreListingEntry* cur = nullptr;
  for (std::string_view line : Lines(output)) {
    std::string_view t = TrimSpace(line);
    if (t.starts_with("================") && t.ends_with("================")) {
      std::string_view mid = TrimSpace(t.substr(16, t.size() - 32));
      size_t space = mid.rfind(' ');
      StoreListingEntry e;
      if (space != std::string_view::npos) {
        // A number too large for an int leaves the index unknown (std::stoi would throw on it).
        std::string_view num = mid.substr(space + 1);
        int index = 0;
        auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), index);
        if (!num.empty() && ec == std::errc() && ptr == num.data() + num.size() && index >= 0) e.index = index;
      }
      entries.push_back(std::move(e));
      cur = &entries.back();
      continue;
    }
    if (!cur) continue;
    size_t colon = t.find(':');
    if (colon != std::string_view::npos &&
        ToLowerAscii(t.substr(0, colon)).find("(sha1)") != std::string::npos) {
      cur->fingerprint = NormalizeHash(TrimSpace(t.substr(colon + 1)));
    } else if (auto v = Field(t, "Subject")) {
      cur->subject = std::string(*v);
    } else if (auto v = Field(t, "Issuer")) {
      cur->issuer = std::string(*v);
    } else if (auto v = Field(t, "Serial Number")) {
      cur->serial = std::string(*v);
    } else if (auto v = Field(t, "NotBefore")) {
      cur->not_before = std::string(*v);
    } else if (auto v = Field(t, "NotAfter")) {
      cur->not_after = std::string(*v);
    }
  }
  std::erase_if(entries, [](const StoreListingEntry& e) { return e.fingerprint.empty(); });
  return entries;
}

}  // namespace ambertide::catrust
