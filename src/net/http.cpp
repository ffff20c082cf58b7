#include "net/http.h"

#include <algorithm>
#include <charconv>

#include "base/strings.h"

namespace ambertide::net {

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  entries_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return EqualFoldAscii(e.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (EqualFoldAscii(n, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& e : entries_) {
    if (EqualFoldAscii(e.first, name)) return true;
  }
  return false;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

size_t FindHeadEnd(std::string_view data) {
  // A head ends at the first empty line; lines end in "\n", optionally preceded by "\r".
  size_t line_start = 0;
  while (line_start < data.size()) {
    size_t nl = data.find('\n', line_start);
    if (nl == std::string_view::npos) return std::string_view::npos;
    std::string_view line = data.substr(line_start, nl - line_start);
    if (line.empty() || line == "\r") return nl + 1;
    line_start = nl + 1;
  }
  return std::string_view::npos;
}

namespace {

bool IsTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool ValidProto(std::string_view p) {
  if (p.size() != 8 || p.substr(0, 5) != "HTTP/" || p[6] != '.') return false;
  return p[5] >= '0' && p[5] <= '9' && p[7] >= '0' && p[7] <= '9';
}

std::string_view TrimSpaceTab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<ResponseHead> ParseResponseHead(std::string_view head) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < head.size()) {
    size_t nl = head.find('\n', pos);
    std::string_view line =
        head.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl == std::string_view::npos ? head.size() : nl + 1;
    if (line.empty()) break;
    lines.push_back(line);
  }
  if (lines.empty()) return Fail("malformed HTTP response \"\"");

  ResponseHead out;
  std::string_view status_line = lines[0];
  size_t sp = status_line.find(' ');
  if (sp == std::string_view::npos) return Fail("malformed HTTP response " + Quote(status_line));
  std::string_view proto = status_line.substr(0, sp);
  std::string_view rest = status_line.substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  std::string_view code = rest.substr(0, rest.find(' '));
  std::string_view reason = code.size() < rest.size() ? rest.substr(code.size() + 1) : std::string_view();
  int status = 0;
  auto [ptr, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
  // Three digits exactly: from_chars alone would take "-03" as a status.
  bool digits =
      code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || ec != std::errc() || ptr != code.data() + code.size()) {
    return Fail("malformed HTTP status code " + Quote(code));
  }
  if (!ValidProto(proto)) return Fail("malformed HTTP version " + Quote(proto));
  out.proto = std::string(proto);
  out.status = status;
  out.reason = std::string(reason);

  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return Fail("malformed MIME header line: " + std::string(line));
    }
    std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (!IsTokenChar(c)) return Fail("malformed MIME header line: " + std::string(line));
    }
    out.headers.Add(name, TrimSpaceTab(line.substr(colon + 1)));
  }
  return out;
}

Result<BodyFraming> ResponseBodyFraming(const ResponseHead& head) {
  if ((head.status >= 100 && head.status < 200) || head.status == 204 || head.status == 304) {
    return BodyFraming{};
  }
  if (head.headers.Has("Transfer-Encoding")) {
    std::string te = head.headers.Get("Transfer-Encoding");
    if (!EqualFoldAscii(TrimSpaceTab(te), "chunked")) {
      return Fail("unsupported transfer encoding: " + Quote(te));
    }
    return BodyFraming{BodyFraming::kChunked, 0};
  }
  bool seen = false;
  int64_t length = 0;
  for (const auto& [name, value] : head.headers.entries()) {
    if (!EqualFoldAscii(name, "Content-Length")) continue;
    std::string_view v = TrimSpaceTab(value);
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || ptr != v.data() + v.size() || n < 0 || v.front() == '+') {
      return Fail("bad Content-Length " + Quote(value));
    }
    if (seen && n != length) return Fail("http: message cannot contain multiple Content-Length headers");
    seen = true;
    length = n;
  }
  if (!seen) return BodyFraming{BodyFraming::kUntilClose, 0};
  if (length == 0) return BodyFraming{};
  return BodyFraming{BodyFraming::kLength, length};
}

Result<size_t> ChunkedDecoder::Feed(std::string_view in, std::string* out) {
  size_t i = 0;
  while (i < in.size() && state_ != State::kDone) {
    char c = in[i];
    switch (state_) {
      case State::kSize: {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v >= 0) {
          if (++digits_ > 16) return Fail("http chunk length too large");
          size_ = size_ * 16 + static_cast<uint64_t>(v);
          ++i;
          break;
        }
        if (digits_ == 0) return Fail("empty hex number for chunk length");
        if (c == ';' || c == ' ' || c == '\t') {
          state_ = State::kSizeExt;
        } else if (c == '\r') {
          state_ = State::kSizeLF;
        } else if (c == '\n') {
          state_ = size_ == 0 ? State::kTrailer : State::kData;
        } else {
          return Fail("invalid byte in chunk length");
        }
        ++i;
        break;
      }
      case State::kSizeExt:
        if (c == '\r') state_ = State::kSizeLF;
        if (c == '\n') state_ = size_ == 0 ? State::kTrailer : State::kData;
        ++i;
        break;
      case State::kSizeLF:
        if (c != '\n') return Fail("malformed chunked encoding");
        state_ = size_ == 0 ? State::kTrailer : State::kData;
        ++i;
        break;
      case State::kData: {
        size_t n = std::min<uint64_t>(size_, in.size() - i);
        out->append(in.substr(i, n));
        i += n;
        size_ -= n;
        if (size_ == 0) state_ = State::kDataCR;
        break;
      }
      case State::kDataCR:
        if (c == '\r') {
          state_ = State::kDataLF;
        } else if (c == '\n') {
          state_ = State::kSize;
          digits_ = 0;
        } else {
          return Fail("malformed chunked encoding");
        }
        ++i;
        break;
      case State::kDataLF:
        if (c != '\n') return Fail("malformed chunked encoding");
        state_ = State::kSize;
        digits_ = 0;
        ++i;
        break;
      case State::kTrailer:
        if (c == '\r') {
          state_ = State::kTrailerEndLF;
        } else if (c == '\n') {
          state_ = State::kDone;
        } else {
          state_ = State::kTrailerLine;
        }
        ++i;
        break;
      case State::kTrailerLine:
        if (c == '\n') state_ = State::kTrailer;
        ++i;
        break;
      case State::kTrailerEndLF:
        if (c != '\n') return Fail("malformed chunked encoding");
        state_ = State::kDone;
        ++i;
        break;
      case State::kDone:
        break;
    }
  }
  return i;
}

std::string FormatResponseHead(int status, const Headers& headers) {
  std::string out = "HTTP/1.1 ";
  char code[8];
  auto [end, ec] = std::to_chars(code, code + sizeof(code), status);
  (void)ec;
  std::string_view code_text(code, end - code);
  for (size_t i = code_text.size(); i < 3; ++i) out += '0';
  out.append(code_text).append(" ");
  std::string_view text = StatusText(status);
  if (text.empty()) {
    out.append("status code ").append(code_text);
  } else {
    out.append(text);
  }
  out.append("\r\n");
  for (const auto& [name, value] : headers.entries()) {
    out.append(name).append(": ");
    for (char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
    out.append("\r\n");
  }
  out.append("\r\n");
  return out;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The scheme of an absolute target ("http" in "http://host/"), or empty when the target has none.
std::string_view SchemeOf(std::string_view t) {
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter) continue;
    if (other) {
      if (i == 0) return {};
      continue;
    }
    if (c == ':' && i > 0) return t.substr(0, i);
    return {};
  }
  return {};
}

}  // namespace

RequestTarget ParseRequestTarget(std::string_view target) {
  RequestTarget out;
  std::string_view scheme = target.empty() || target.front() == '/' ? std::string_view() : SchemeOf(target);
  std::string_view rest = target;
  if (!scheme.empty()) {
    out.absolute = true;
    out.scheme = ToLowerAscii(scheme);
    rest = target.substr(scheme.size() + 1);
    if (rest.starts_with("//")) {
      rest.remove_prefix(2);
      size_t end = rest.find_first_of("/?#");
      std::string_view authority = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
      size_t at = authority.rfind('@');
      if (at != std::string_view::npos) authority.remove_prefix(at + 1);
      if (authority.starts_with("[")) {
        size_t close = authority.find(']');
        out.host = std::string(
            authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
      } else {
        size_t colon = authority.rfind(':');
        out.host = std::string(authority.substr(0, colon));
      }
    } else {
      // An opaque target ("mailto:x"): nothing addresses a host.
      rest = {};
    }
  }
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    out.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  out.path = Unescape(rest);
  return out;
}

}  // namespace ambertide::net
