#include "catrust/certificate.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "base/base64.h"
#include "base/hex.h"

namespace ambertide::catrust {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The line at the start of s (without its "\n") and what follows it.
std::pair<std::string_view, std::string_view> CutLine(std::string_view s) {
  size_t eol = s.find('\n');
  if (eol == std::string_view::npos) return {s, {}};
  return {s.substr(0, eol), s.substr(eol + 1)};
}

// The offset of the first occurrence of marker at the start of a line of s.
size_t FindAtLineStart(std::string_view s, std::string_view marker) {
  if (s.starts_with(marker)) return 0;
  size_t pos = s.find(std::string("\n").append(marker));
  return pos == std::string_view::npos ? pos : pos + 1;
}

// One attempt at the block whose BEGIN line starts s; nullopt when it is malformed.
std::optional<PemDecoded> DecodeAt(std::string_view s) {
  auto [begin_line, body] = CutLine(s.substr(kBegin.size()));
  begin_line = TrimRight(begin_line);
  if (!begin_line.ends_with(kDashes) || begin_line.size() == kDashes.size()) return std::nullopt;
  std::string type(begin_line.substr(0, begin_line.size() - kDashes.size()));

  // Header lines ("Proc-Type: ...") come first; the body begins at the first line without a colon.
  for (;;) {
    auto [line, next] = CutLine(body);
    if (line.find(':') == std::string_view::npos || line.starts_with(kEnd)) break;
    body = next;
  }
  size_t end = FindAtLineStart(body, kEnd);
  if (end == std::string_view::npos) return std::nullopt;
  auto [end_line, rest] = CutLine(body.substr(end + kEnd.size()));
  if (TrimRight(end_line) != type + std::string(kDashes)) return std::nullopt;

  std::string text;
  for (char c : body.substr(0, end)) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') text += c;
  }
  auto bytes = Base64Decode(text);
  if (!bytes) return std::nullopt;
  return PemDecoded{.block = {.type = std::move(type), .bytes = std::move(*bytes)}, .rest = rest};
}

std::chrono::system_clock::time_point ToTimePoint(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return {};
  using namespace std::chrono;
  // The clock counts nanoseconds in 64 bits (years 1678 to 2261); certificates may say 9999-12-31 (no
  // expiry) or 0001, which would overflow it: such dates become the clock's ends.
  int y = tm.tm_year + 1900;
  if (y > 2261) return system_clock::time_point::max();
  if (y < 1678) return system_clock::time_point::min();
  sys_days day = year_month_day{year(y), month(static_cast<unsigned>(tm.tm_mon + 1)),
                                std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
  return system_clock::time_point(day) + hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec);
}

std::string Subject(X509* x) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  constexpr unsigned long kFlags =
      XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_DN_REV | XN_FLAG_FN_SN | (ASN1_STRFLGS_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(x), 0, kFlags);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string Digest(std::string_view bytes, const EVP_MD* md, HexCase hex_case) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(out), len), hex_case);
}

}  // namespace

std::optional<PemDecoded> DecodePem(std::string_view data) {
  for (;;) {
    size_t pos = FindAtLineStart(data, kBegin);
    if (pos == std::string_view::npos) return std::nullopt;
    data = data.substr(pos);
    if (auto decoded = DecodeAt(data)) return decoded;
    data = CutLine(data).second;  // malformed: look for the next block after this BEGIN line
  }
}

std::string EncodePem(std::string_view type, std::string_view bytes) {
  std::string b64 = Base64Encode(bytes);
  std::string out;
  out.reserve(b64.size() + b64.size() / 64 + 2 * type.size() + 40);
  out.append(kBegin).append(type).append(kDashes).append("\n");
  for (size_t i = 0; i < b64.size(); i += 64) out.append(b64, i, 64).append("\n");
  out.append(kEnd).append(type).append(kDashes).append("\n");
  return out;
}

Result<Certificate> ParseCertificate(std::string_view der) {
  const auto* start = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* p = start;
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())),
                                                X509_free);
  if (!x) {
    ERR_clear_error();
    return Fail("x509: malformed certificate");
  }
  if (p != start + der.size()) return Fail("x509: trailing data after the certificate");
  uint32_t flags = X509_get_extension_flags(x.get());  // also decodes and caches the extensions
  ERR_clear_error();
  if (flags & EXFLAG_INVALID) return Fail("x509: invalid certificate extensions");
  return Certificate{
      .der = std::string(der),
      .subject = Subject(x.get()),
      .not_before = ToTimePoint(X509_get0_notBefore(x.get())),
      .not_after = ToTimePoint(X509_get0_notAfter(x.get())),
      .is_ca = (flags & EXFLAG_BCONS) != 0 && (flags & EXFLAG_CA) != 0,
  };
}

std::vector<Certificate> ParsePemCertificates(std::string_view data) {
  std::vector<Certificate> out;
  while (auto decoded = DecodePem(data)) {
    data = decoded->rest;
    if (decoded->block.type != "CERTIFICATE") continue;
    if (auto cert = ParseCertificate(decoded->block.bytes)) out.push_back(std::move(*cert));
  }
  return out;
}

std::string Sha1Hex(std::string_view bytes) { return Digest(bytes, EVP_sha1(), HexCase::kUpper); }

std::string Sha256Hex(std::string_view bytes) { return Digest(bytes, EVP_sha256(), HexCase::kLower); }

}  // namespace ambertide::catrust
