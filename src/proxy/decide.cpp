#include "proxy/decide.h"

#include <utf8proc.h>

#include <charconv>

#include "base/base64.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "net/addr.h"
#include "net/request_reader.h"

namespace ambertide::proxy {

namespace {

// Go's strconv.Atoi: an optional sign and decimal digits that fit.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
      continue;
    }
    out += s[i];
  }
  return out;
}

constexpr json::WriteOptions kDocumentJson{.escape_html = true, .escape_line_separators = true};

}  // namespace

bool PeerIsLoopback(std::string_view peer) {
  auto hp = config::SplitHostPort(peer);
  return hp && config::IsLoopbackIP(hp->first);
}

bool HostIsLoopback(std::string_view host_header) {
  std::string host(host_header);
  if (auto hp = config::SplitHostPort(host_header)) host = hp->first;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  host = ToLowerAscii(host);
  return host == "localhost" || config::IsLoopbackIP(host);
}

RouteDecision RouteRequest(std::string_view peer, std::string_view method, std::string_view target,
                           std::string_view host_header) {
  RouteDecision d;
  if (!PeerIsLoopback(peer)) {
    d.route = Route::kRefuse;
    d.refusal = kRefuseLoopbackPeer;
    return d;
  }
  if (method == "CONNECT") {
    d.route = Route::kConnect;
    return d;
  }
  net::RequestTarget t = net::ParseRequestTarget(target);
  if (t.absolute) {
    d.route = Route::kPlainHttp;
    d.host = config::NormalizeHost(t.host);
    return d;
  }
  if (!HostIsLoopback(host_header)) {
    d.route = Route::kRefuse;
    d.refusal = kRefuseUnexpectedHost;
    return d;
  }
  if (t.path == "/proxy.pac" && (method == "GET" || method == "HEAD")) {
    d.route = Route::kPac;
  } else if (t.path == "/healthz" && method == "GET") {
    d.route = Route::kHealthz;
  } else {
    d.route = Route::kNotFound;
  }
  return d;
}

ConnectDecision DecideConnect(const config::Config& cfg, std::string_view connect_target) {
  ConnectDecision d;
  auto hp = config::SplitHostPort(connect_target);
  if (!hp) return d;
  auto port = ParseDecimal(hp->second);
  // A port outside 1-65535 or an empty host names nothing that can be dialled; refusing them here keeps such
  // targets away from the resolver and the direct dial of developer-tools mode.
  if (!port || *port < 1 || *port > 65535) return d;
  std::string host = config::NormalizeHost(hp->first);
  if (host.empty()) return d;
  d.host = std::move(host);
  d.port = *port;
  d.target = net::JoinHostPort(d.host, std::to_string(d.port));
  bool steered = cfg.PortSteered(d.port) && cfg.hostSet().Match(d.host);
  if (steered) {
    d.kind = ConnectDecision::kSteered;
  } else if (cfg.DeveloperTools) {
    d.kind = ConnectDecision::kPassThrough;
  } else {
    d.kind = ConnectDecision::kNotSteered;
  }
  return d;
}

std::string ProblemJSON(int status, std::string_view code, std::string_view detail) {
  return net::ProblemDocument(status, code, detail);
}

std::string HealthzJSON(const config::Config& cfg, std::string_view version, const HealthFields& extra) {
  HealthFields doc;
  doc["fail_mode"] = boost::json::string(cfg.FailMode);
  doc["forward_proxy"] = boost::json::string(cfg.ProxyURL().HostPort());
  doc["status"] = "ok";
  doc["steered_hosts"] = static_cast<int64_t>(cfg.hostSet().size());
  doc["version"] = boost::json::string(version);
  for (const auto& [key, value] : extra) doc[key] = value;
  json::Writer w(kDocumentJson);
  w.BeginObject();
  for (const auto& [key, value] : doc) w.Key(key).Value(value);
  w.EndObject();
  return w.Take() + "\n";
}

std::string ConnectRequest(std::string_view target, std::string_view key, std::string_view version) {
  std::string out;
  out.append("CONNECT ").append(target).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(target).append("\r\n");
  out.append("Proxy-Authorization: Basic ").append(Base64Encode(std::string(key) + ":")).append("\r\n");
  out.append("User-Agent: ambertide-agent/").append(version).append("\r\n\r\n");
  return out;
}

std::string UpstreamConnectRequest(std::string_view address, const config::Url& upstream) {
  std::string out;
  out.append("CONNECT ").append(address).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(address).append("\r\n");
  if (!upstream.userinfo.empty()) {
    std::string_view info = upstream.userinfo;
    size_t colon = info.find(':');
    std::string user = PercentDecode(info.substr(0, colon));
    std::string password =
        colon == std::string_view::npos ? std::string() : PercentDecode(info.substr(colon + 1));
    out.append("Proxy-Authorization: Basic ").append(Base64Encode(user + ":" + password)).append("\r\n");
  }
  out.append("\r\n");
  return out;
}

RelayPlan PlanRelay(const net::ResponseHead& answer) {
  RelayPlan plan;
  plan.status = answer.status;
  for (std::string_view name : {"Content-Type", "Retry-After"}) {
    std::string v = answer.headers.Get(name);
    if (!v.empty()) plan.headers.Set(name, v);
  }
  if (answer.status == 407) {
    plan.headers.Set("X-Ambertide-Agent", "device_key_rejected");
    plan.status = 403;
  }
  return plan;
}

namespace {

void AppendRune(std::string& out, utf8proc_int32_t c) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(c, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

constexpr size_t kFieldLimit = 100;

}  // namespace

std::string CleanField(std::string_view s) {
  std::string out;
  size_t runes = 0;
  bool gap = false;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0 && runes < kFieldLimit) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0) {
      c = 0xFFFD;  // an invalid byte reads as the replacement character, which is printable
      n = 1;
    }
    p += n;
    left -= n;
    if (IsUnicodeSpace(c) || !IsGraphic(c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) {
      if (++runes == kFieldLimit) break;  // the space would be the last character: trimmed anyway
      out += ' ';
    }
    gap = false;
    AppendRune(out, c);
    ++runes;
  }
  return out;
}

std::optional<AppBlocked> ParseAppBlocked(int status, std::string_view body) {
  if (status != 403) return std::nullopt;
  auto v = json::Parse(body);
  if (!v || !v->is_object()) return std::nullopt;
  std::string code;
  std::string app;
  std::string app_key;
  std::string alternative;
  json::ObjectDecoder d;
  d.String("code", &code).String("app", &app).String("app_key", &app_key).String("alternative", &alternative);
  if (!d.Decode(*v, {.fold_case = true, .allow_unknown = true})) return std::nullopt;
  if (code != "ai_app_blocked") return std::nullopt;
  AppBlocked out{CleanField(app), CleanField(app_key), CleanField(alternative)};
  if (out.App.empty()) return std::nullopt;
  return out;
}

Result<std::optional<config::Url>> upstreamProxy(std::string_view managed, std::string_view configured) {
  std::string_view choice = managed.empty() ? configured : managed;
  if (choice.empty()) return std::optional<config::Url>();
  auto u = config::ParseUrl(choice);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->port.empty()) {
    return Fail("must be http://host:port");
  }
  return std::optional<config::Url>(std::move(*u));
}

}  // namespace ambertide::proxy
