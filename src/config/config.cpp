#include "config/config.h"

#include <boost/asio/ip/address.hpp>

#include "base/ip_literal.h"
#include "base/json_read.h"
#include "base/strings.h"
#include "platform/atomic_file.h"
#include "platform/env.h"

namespace ambertide::config {

namespace {

constexpr std::string_view kKeyPrefix = "at_";

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Characters of a registered host name (RFC 3986 reg-name without percent escapes).
bool IsHostChar(char c) {
  return IsAlpha(c) || IsDigit(c) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool IsUserinfoChar(char c) { return IsHostChar(c) || c == ':' || c == '%'; }

Error UrlError(std::string_view s, std::string_view why) {
  return Error("parse " + Quote(s) + ": " + std::string(why));
}

Error AddrError(std::string_view addr, std::string_view why) {
  if (addr.empty()) return Error(std::string(why));
  return Error("address " + std::string(addr) + ": " + std::string(why));
}

// "https", or "http" towards this machine only: the platform and release URLs carry the device key.
bool IsPlatformUrl(std::string_view s) {
  auto u = ParseUrl(s);
  if (!u || u->host.empty() || !u->userinfo.empty()) return false;
  if (u->scheme == "https") return true;
  return u->scheme == "http" && (EqualFoldAscii(u->host, "localhost") || IsLoopbackIP(u->host));
}

// The key is also the user name of HTTP Basic authentication, so it cannot hold ":" or white space.
bool IsValidKey(std::string_view key) {
  return key.size() > 2 && key.starts_with(kKeyPrefix) &&
         key.find_first_of(" \t\r\n:") == std::string_view::npos;
}

std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string Url::HostPort() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

std::string Url::String() const {
  std::string out = scheme + "://";
  if (!userinfo.empty()) out += userinfo + "@";
  out += HostPort();
  out += path;
  if (!query.empty()) out += "?" + query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

Result<Url> ParseUrl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return std::unexpected(UrlError(s, "invalid control character in URL"));
  }
  Url u;
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0)
    return std::unexpected(UrlError(s, "missing protocol scheme"));
  std::string_view scheme = s.substr(0, colon);
  if (!IsAlpha(scheme[0])) return std::unexpected(UrlError(s, "invalid character in scheme"));
  for (char c : scheme) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') {
      return std::unexpected(UrlError(s, "invalid character in scheme"));
    }
  }
  u.scheme = ToLowerAscii(scheme);
  std::string_view rest = s.substr(colon + 1);
  if (!rest.starts_with("//")) return std::unexpected(UrlError(s, "missing \"//\" after the scheme"));
  rest.remove_prefix(2);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view authority = rest;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    u.path = rest.substr(slash);
  }
  if (u.path.find(' ') != std::string::npos) return std::unexpected(UrlError(s, "invalid character in path"));

  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (userinfo.empty()) return std::unexpected(UrlError(s, "empty user information"));
    for (char c : userinfo) {
      if (!IsUserinfoChar(c)) return std::unexpected(UrlError(s, "invalid character in user information"));
    }
    u.userinfo = userinfo;
    authority = authority.substr(at + 1);
  }

  std::string_view port;
  bool has_port = false;
  if (authority.starts_with("[")) {
    size_t end = authority.find(']');
    if (end == std::string_view::npos) return std::unexpected(UrlError(s, "missing ']' in host"));
    std::string_view ip = authority.substr(1, end - 1);
    if (ip.find(':') == std::string_view::npos || !ParseIpLiteral(ip)) {
      return std::unexpected(UrlError(s, "invalid IPv6 host"));
    }
    u.host = ip;
    std::string_view after = authority.substr(end + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected(UrlError(s, "invalid port after host"));
      port = after.substr(1);
      has_port = true;
    }
  } else {
    std::string_view host = authority;
    if (size_t c = authority.find(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
      has_port = true;
    }
    for (char c : host) {
      if (!IsHostChar(c)) return std::unexpected(UrlError(s, "invalid character in host name"));
    }
    u.host = host;
  }
  if (has_port && !AllDigits(port)) {
    return std::unexpected(UrlError(s, "invalid port " + Quote(":" + std::string(port)) + " after host"));
  }
  u.port = port;
  return u;
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return std::unexpected(AddrError(hostport, kMissingPort));
  std::string_view host;
  size_t j = 0;
  size_t k = 0;
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return std::unexpected(AddrError(hostport, "missing ']' in address"));
    if (end + 1 == hostport.size()) return std::unexpected(AddrError(hostport, kMissingPort));
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return std::unexpected(AddrError(hostport, kTooManyColons));
      return std::unexpected(AddrError(hostport, kMissingPort));
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return std::unexpected(AddrError(hostport, kTooManyColons));
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return std::unexpected(AddrError(hostport, "unexpected '[' in address"));
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return std::unexpected(AddrError(hostport, "unexpected ']' in address"));
  }
  return std::pair{std::string(host), std::string(hostport.substr(i + 1))};
}

bool IsLoopbackIP(std::string_view s) {
  auto addr = ParseIpLiteral(s);
  if (!addr) return false;
  if (addr->is_v4()) return addr->to_v4().is_loopback();
  auto v6 = addr->to_v6();
  if (v6.is_loopback()) return true;
  return v6.is_v4_mapped() && boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
}

Status CheckUpdateURL(std::string_view s) {
  if (!IsPlatformUrl(s)) return Fail("update_url: must be an https:// URL (http:// only for localhost)");
  return Ok();
}

Status Config::Validate() {
  if (Listen.empty()) Listen = kDefaultListen;
  auto listen = SplitHostPort(Listen);
  if (!listen) return Fail(listen.error().Wrap("listen"));
  if (!IsLoopbackIP(listen->first)) {
    return Fail("listen: must be a loopback IP address - the agent is never reachable from the network");
  }

  auto proxy = ParseUrl(ForwardProxy);
  if (!proxy || (proxy->scheme != "http" && proxy->scheme != "https") || proxy->host.empty() ||
      !proxy->userinfo.empty() || (!proxy->path.empty() && proxy->path != "/")) {
    return Fail("forward_proxy: must be http(s)://host[:port] without credentials or path");
  }
  if (proxy->port.empty()) proxy->port = proxy->scheme == "http" ? "80" : "443";
  proxy_url_ = std::move(*proxy);

  if (!Server.empty()) {
    if (!IsPlatformUrl(Server)) return Fail("server: must be an https:// URL (http:// only for localhost)");
    Server = TrimTrailingSlashes(ParseUrl(Server)->String());
  }

  if (!UpdateURL.empty()) {
    if (auto st = CheckUpdateURL(UpdateURL); !st) return st;
  }

  if (UpdateCheckMinutes == 0) UpdateCheckMinutes = 360;
  if (UpdateCheckMinutes < 1 || UpdateCheckMinutes > 1440) return Fail("update_check_minutes: 1 to 1440");

  if (Key.empty() && !KeyFile.empty()) {
    auto data = platform::ReadFile(KeyFile);
    if (!data) return Fail(data.error().Wrap("key_file"));
    Key = TrimSpace(*data);
  }
  if (!IsValidKey(Key)) {
    return Fail("key: a Ambertide key (" + std::string(kKeyPrefix) +
                "...) is required, via key, key_file or " + std::string(kKeyEnv));
  }

  if (Hosts.empty()) Hosts = BuiltinHosts();
  auto hosts = NewHostSet(Hosts);
  if (!hosts) return Fail(hosts.error());
  host_set_ = std::move(*hosts);

  if (Ports.empty()) Ports = {443};
  port_set_.clear();
  for (int64_t port : Ports) {
    if (port < 1 || port > 65535) return Fail("ports: " + std::to_string(port) + " is out of range");
    port_set_.insert(port);
  }

  if (FailMode.empty()) FailMode = "closed";
  if (FailMode != "open" && FailMode != "closed") {
    return Fail("fail_mode: " + Quote(FailMode) + " is not " + Quote("closed") + " or " + Quote("open"));
  }
  return Ok();
}

std::string Config::FirstExactHost() const {
  for (const auto& h : Hosts) {
    std::string n = NormalizeHost(h);
    if (!n.starts_with("*.")) return n;
  }
  return "";
}

Result<Config> Load(const std::filesystem::path& path) { return Load(path, platform::GetenvOr(kKeyEnv)); }

Result<Config> Load(const std::filesystem::path& path, std::string_view env_key) {
  auto data = platform::ReadFile(path);
  if (!data) return Fail(data.error());
  auto value = json::ParseFirst(*data);
  if (!value) return Fail(value.error().Wrap(path.string()));

  Config c;
  json::ObjectDecoder decoder;
  decoder.String("listen", &c.Listen)
      .String("forward_proxy", &c.ForwardProxy)
      .String("server", &c.Server)
      .String("update_url", &c.UpdateURL)
      .Int("update_check_minutes", &c.UpdateCheckMinutes)
      .String("key", &c.Key)
      .String("key_file", &c.KeyFile)
      .StringList("hosts", &c.Hosts)
      .IntList("ports", &c.Ports)
      .String("fail_mode", &c.FailMode)
      .String("device_id", &c.DeviceID)
      .String("policy_public_key", &c.PolicyPublicKey)
      .Bool("developer_tools", &c.DeveloperTools)
      .String("upstream_proxy", &c.UpstreamProxy);
  if (auto st = decoder.Decode(*value, {.fold_case = true}); !st) return Fail(st.error().Wrap(path.string()));

  if (!env_key.empty()) c.Key = env_key;
  if (auto st = c.Validate(); !st) return Fail(st.error());
  return c;
}

}  // namespace ambertide::config
