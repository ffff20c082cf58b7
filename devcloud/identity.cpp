#include "devcloud/identity.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <boost/json.hpp>

#include "base/base64.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "config/config.h"
#include "devcloud/control_body.h"
#include "devcloud/platform_api.h"

namespace ambertide::devcloud {

namespace bj = boost::json;

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return Fail("form: truncated escape");
      int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return Fail("form: bad escape");
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string RandomToken(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1) {
    // Without a seeded generator no credential may be issued: an empty token is refused by every caller.
    return {};
  }
  return Base64Encode(raw, kRawUrlBase64);
}

// The first value of name, or nullopt; a name given twice is an error in OAuth requests.
struct Params {
  std::vector<std::pair<std::string, std::string>> items;
  std::optional<std::string> Get(std::string_view name, bool* repeated) const {
    std::optional<std::string> out;
    for (const auto& [k, v] : items) {
      if (k != name) continue;
      if (out)
        *repeated = true;
      else
        out = v;
    }
    return out;
  }
};

bool IsUnreservedVerifier(std::string_view v) {
  if (v.size() < 43 || v.size() > 128) return false;
  for (char c : v) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

bool EqualConstantTime(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

HttpAnswer OAuthError(int status, std::string_view error, std::string_view description) {
  json::Writer w;
  w.BeginObject().Key("error").String(error).Key("error_description").String(description).EndObject();
  HttpAnswer a = JsonAnswer(w.Take(), status);
  a.headers.emplace_back("Cache-Control", "no-store");
  return a;
}

HttpAnswer Redirect(std::string_view uri,
                    const std::vector<std::pair<std::string_view, std::string>>& params) {
  std::string location(uri);
  char sep = location.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [k, v] : params) {
    location += sep;
    location += k;
    location += '=';
    location += FormEscape(v);
    sep = '&';
  }
  HttpAnswer a;
  a.status = 302;
  a.content_type = "text/plain; charset=utf-8";
  a.headers.emplace_back("Location", location);
  a.headers.emplace_back("Cache-Control", "no-store");
  a.body = "signed in; continue at " + location + "\n";
  return a;
}

const Device* AuthenticatedDevice(const StateData& d, const HttpRequest& req) {
  std::string key = BearerToken(req);
  if (key.empty()) return nullptr;
  const Device* dev = d.DeviceByKey(key);
  return dev != nullptr && !dev->revoked ? dev : nullptr;
}

Result<PlatformRefusal> ReadRefusal(const bj::value& v) {
  PlatformRefusal r;
  int64_t status = 0;
  json::ObjectDecoder d;
  d.Int("status", &status).String("code", &r.code).String("title", &r.title);
  if (auto st = d.Decode(v); !st) return Fail(st.error().Wrap("user_refuse"));
  if (status < 400 || status > 599) return Fail("user_refuse: status must be 400 to 599");
  r.status = static_cast<int>(status);
  return r;
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> ParseForm(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    std::string_view part =
        text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      auto name = Unescape(part.substr(0, eq));
      if (!name) return std::unexpected(name.error());
      std::string value;
      if (eq != std::string_view::npos) {
        auto v = Unescape(part.substr(eq + 1));
        if (!v) return std::unexpected(v.error());
        value = std::move(*v);
      }
      out.emplace_back(std::move(*name), std::move(value));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

std::string FormEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool IsLoopbackRedirect(std::string_view uri) {
  auto u = config::ParseUrl(uri);
  if (!u || u->scheme != "http" || !u->userinfo.empty() || !u->fragment.empty()) return false;
  std::string host = u->host;
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 written as a dotted quad.
  int parts = 0;
  size_t i = 0;
  bool first_127 = false;
  while (i <= host.size()) {
    size_t dot = host.find('.', i);
    std::string_view p =
        std::string_view(host).substr(i, dot == std::string::npos ? std::string::npos : dot - i);
    if (p.empty() || p.size() > 3) return false;
    int v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    if (parts == 0) first_127 = v == 127;
    ++parts;
    if (dot == std::string::npos) break;
    i = dot + 1;
  }
  return parts == 4 && first_127;
}

std::string S256Challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest), kRawUrlBase64);
}

std::string IdentityProvider::Issuer(const HttpRequest& req) const {
  {
    std::lock_guard lock(mu_);
    if (!settings_.issuer.empty()) return settings_.issuer;
  }
  std::string host = req.Header("Host");
  if (host.empty()) host = "127.0.0.1";
  return std::string(req.server_name.empty() ? "http" : "https") + "://" + host +
         std::string(kIdentityPrefix);
}

HttpAnswer IdentityProvider::Discovery(const HttpRequest& req) const {
  std::string issuer = Issuer(req);
  json::Writer w;
  w.BeginObject();
  w.Key("issuer").String(issuer);
  w.Key("authorization_endpoint").String(issuer + "/authorize");
  w.Key("token_endpoint").String(issuer + "/token");
  w.Key("response_types_supported").BeginArray().String("code").EndArray();
  w.Key("grant_types_supported").BeginArray().String("authorization_code").EndArray();
  w.Key("code_challenge_methods_supported").BeginArray().String("S256").EndArray();
  w.Key("token_endpoint_auth_methods_supported").BeginArray().String("none").EndArray();
  w.EndObject();
  return JsonAnswer(w.Take());
}

HttpAnswer IdentityProvider::Authorize(const HttpRequest& req) {
  auto form = ParseForm(req.query);
  auto refuse = [&](std::string_view error, std::string_view description) {
    std::lock_guard lock(mu_);
    ++stats_.refused;
    return OAuthError(400, error, description);
  };
  if (!form) return refuse("invalid_request", form.error().text());
  Params p{std::move(*form)};
  bool repeated = false;
  std::string client_id = p.Get("client_id", &repeated).value_or("");
  std::string redirect_uri = p.Get("redirect_uri", &repeated).value_or("");
  std::string response_type = p.Get("response_type", &repeated).value_or("");
  std::string state = p.Get("state", &repeated).value_or("");
  std::string challenge = p.Get("code_challenge", &repeated).value_or("");
  std::string method = p.Get("code_challenge_method", &repeated).value_or("");
  if (repeated) return refuse("invalid_request", "a parameter is repeated");

  IdentitySettings s;
  {
    std::lock_guard lock(mu_);
    s = settings_;
  }
  // Nothing is redirected before the client and its redirect URI are known to be good.
  if (client_id != s.client_id) return refuse("invalid_client", "unknown client_id");
  if (!IsLoopbackRedirect(redirect_uri)) {
    return refuse("invalid_request", "redirect_uri must be http on a loopback address");
  }
  std::string iss = Issuer(req);
  auto fail = [&](std::string error) {
    {
      std::lock_guard lock(mu_);
      ++stats_.refused;
    }
    std::vector<std::pair<std::string_view, std::string>> params{{"error", std::move(error)}};
    if (!state.empty()) params.emplace_back("state", state);
    params.emplace_back("iss", iss);
    return Redirect(redirect_uri, params);
  };
  if (response_type != "code") return fail("unsupported_response_type");
  if (method != "S256" || challenge.size() != 43) return fail("invalid_request");
  if (!s.deny.empty()) return fail(s.deny);

  std::string code = RandomToken(32);
  if (code.empty()) return fail("server_error");
  {
    std::lock_guard lock(mu_);
    // Forget expired codes so that the table stays small.
    auto now = Now();
    std::erase_if(codes_, [&](const auto& kv) { return now - kv.second.issued > kCodeLifetime; });
    codes_[code] = Grant{.client_id = client_id,
                         .redirect_uri = redirect_uri,
                         .challenge = challenge,
                         .email = s.user,
                         .issued = now};
    ++stats_.authorized;
  }
  std::vector<std::pair<std::string_view, std::string>> params{{"code", code}};
  if (!state.empty()) params.emplace_back("state", state);
  params.emplace_back("iss", iss);
  return Redirect(redirect_uri, params);
}

HttpAnswer IdentityProvider::TokenError(std::string_view error, std::string_view description) {
  {
    std::lock_guard lock(mu_);
    ++stats_.exchange_failures;
    stats_.last_error = std::string(error) + ": " + std::string(description);
  }
  return OAuthError(error == "invalid_client" ? 401 : 400, error, description);
}

HttpAnswer IdentityProvider::Token(const HttpRequest& req) {
  auto form = ParseForm(req.body);
  if (!form) return TokenError("invalid_request", form.error().text());
  Params p{std::move(*form)};
  bool repeated = false;
  std::string grant_type = p.Get("grant_type", &repeated).value_or("");
  std::string code = p.Get("code", &repeated).value_or("");
  std::string redirect_uri = p.Get("redirect_uri", &repeated).value_or("");
  std::string client_id = p.Get("client_id", &repeated).value_or("");
  std::string verifier = p.Get("code_verifier", &repeated).value_or("");
  if (repeated) return TokenError("invalid_request", "a parameter is repeated");
  if (grant_type != "authorization_code")
    return TokenError("unsupported_grant_type", "authorization_code only");
  if (code.empty() || verifier.empty())
    return TokenError("invalid_request", "code and code_verifier are required");

  std::optional<Grant> grant;
  std::string email;
  {
    std::lock_guard lock(mu_);
    // A code is good for one exchange, successful or not: a second presentation is always refused.
    if (auto it = codes_.find(code); it != codes_.end()) {
      grant = std::move(it->second);
      codes_.erase(it);
    }
    if (grant && client_id != settings_.client_id) client_id.clear();
  }
  if (!grant) return TokenError("invalid_grant", "unknown, expired or used code");
  if (Now() - grant->issued > kCodeLifetime) return TokenError("invalid_grant", "expired code");
  if (client_id.empty() || client_id != grant->client_id)
    return TokenError("invalid_client", "wrong client_id");
  if (redirect_uri != grant->redirect_uri) return TokenError("invalid_grant", "redirect_uri differs");
  if (!IsUnreservedVerifier(verifier)) return TokenError("invalid_grant", "malformed code_verifier");
  if (!EqualConstantTime(S256Challenge(verifier), grant->challenge)) {
    return TokenError("invalid_grant", "code_verifier does not match the challenge");
  }
  std::string token = RandomToken(32);
  if (token.empty()) return TokenError("server_error", "no random source");
  token = "idp_" + token;
  state_.With([&](StateData& d) { d.enroll.access_tokens[token] = grant->email; });
  {
    std::lock_guard lock(mu_);
    ++stats_.issued;
  }
  json::Writer w;
  w.BeginObject()
      .Key("access_token")
      .String(token)
      .Key("token_type")
      .String("Bearer")
      .Key("expires_in")
      .Int(3600)
      .Key("scope")
      .String("openid organization:*")
      .EndObject();
  HttpAnswer a = JsonAnswer(w.Take());
  a.headers.emplace_back("Cache-Control", "no-store");
  return a;
}

HttpAnswer IdentityProvider::PutUser(const HttpRequest& req) {
  std::string access_token;
  auto body = json::Parse(req.body);
  bool good_body = body && body->is_object();
  if (good_body) {
    json::ObjectDecoder dec;
    dec.String("access_token", &access_token);
    good_body = static_cast<bool>(dec.Decode(*body, json::DecodeOptions{.allow_unknown = true}));
  }
  std::optional<PlatformRefusal> refuse;
  {
    std::lock_guard lock(mu_);
    refuse = settings_.user_refuse;
  }
  return state_.With([&](StateData& d) -> HttpAnswer {
    const Device* found = AuthenticatedDevice(d, req);
    if (found == nullptr)
      return PlatformErrorAnswer(401, "invalid_device_key", "Invalid or revoked device key");
    if (!good_body) return PlatformErrorAnswer(400, "bad_request", "body must be {\"access_token\": string}");
    if (refuse) return PlatformErrorAnswer(refuse->status, refuse->code, refuse->title);
    auto it = d.enroll.access_tokens.find(access_token);
    if (access_token.empty() || it == d.enroll.access_tokens.end()) {
      return PlatformErrorAnswer(401, "sign_in_rejected", "The sign-in was not accepted");
    }
    d.devices.at(found->id).user_email = it->second;
    {
      std::lock_guard lock(mu_);
      ++stats_.user_sign_ins;
    }
    json::Writer w;
    w.BeginObject().Key("user_email").String(it->second).EndObject();
    return JsonAnswer(w.Take());
  });
}

HttpAnswer IdentityProvider::DeleteUser(const HttpRequest& req) {
  return state_.With([&](StateData& d) -> HttpAnswer {
    const Device* found = AuthenticatedDevice(d, req);
    if (found == nullptr)
      return PlatformErrorAnswer(401, "invalid_device_key", "Invalid or revoked device key");
    d.devices.at(found->id).user_email.clear();
    {
      std::lock_guard lock(mu_);
      ++stats_.user_sign_outs;
    }
    return JsonAnswer("{\"user_email\":null}");
  });
}

std::string IdentityProvider::ControlJson() const {
  std::lock_guard lock(mu_);
  json::Writer w;
  w.BeginObject();
  w.Key("user").String(settings_.user);
  w.Key("client_id").String(settings_.client_id);
  w.Key("issuer");
  if (settings_.issuer.empty())
    w.Null();
  else
    w.String(settings_.issuer);
  w.Key("deny");
  if (settings_.deny.empty())
    w.Null();
  else
    w.String(settings_.deny);
  w.Key("user_refuse");
  if (!settings_.user_refuse) {
    w.Null();
  } else {
    w.BeginObject()
        .Key("status")
        .Int(settings_.user_refuse->status)
        .Key("code")
        .String(settings_.user_refuse->code)
        .Key("title")
        .String(settings_.user_refuse->title)
        .EndObject();
  }
  w.Key("stats").BeginObject();
  w.Key("authorized").Int(stats_.authorized);
  w.Key("refused").Int(stats_.refused);
  w.Key("issued").Int(stats_.issued);
  w.Key("exchange_failures").Int(stats_.exchange_failures);
  w.Key("last_error").String(stats_.last_error);
  w.Key("user_sign_ins").Int(stats_.user_sign_ins);
  w.Key("user_sign_outs").Int(stats_.user_sign_outs);
  w.EndObject();
  w.EndObject();
  return w.Take();
}

HttpAnswer IdentityProvider::Control(const HttpRequest& req) {
  auto body = BodyObject(req, {"user", "client_id", "issuer", "deny", "user_refuse", "reset"});
  if (!body) return BadRequest(body.error());
  IdentitySettings next;
  {
    std::lock_guard lock(mu_);
    next = settings_;
  }
  std::optional<std::string> issuer = next.issuer.empty() ? std::nullopt : std::optional(next.issuer);
  std::optional<std::string> deny = next.deny.empty() ? std::nullopt : std::optional(next.deny);
  Status st = PlainString(*body, "user", &next.user);
  if (st) st = PlainString(*body, "client_id", &next.client_id);
  if (st) st = OptionalString(*body, "issuer", &issuer);
  if (st) st = OptionalString(*body, "deny", &deny);
  if (st) {
    if (const bj::value* r = body->if_contains("user_refuse")) {
      if (r->is_null()) {
        next.user_refuse.reset();
      } else {
        auto refusal = ReadRefusal(*r);
        if (refusal)
          next.user_refuse = std::move(*refusal);
        else
          st = std::unexpected(refusal.error());
      }
    }
  }
  auto reset = BoolMember(*body, "reset");
  if (st && !reset) st = std::unexpected(reset.error());
  if (!st) return BadRequest(st.error());
  next.issuer = issuer.value_or("");
  next.deny = deny.value_or("");
  {
    std::lock_guard lock(mu_);
    settings_ = std::move(next);
    if (*reset) stats_ = {};
  }
  return JsonAnswer(ControlJson());
}

void AddIdentityRoutes(Router& api, Router& control, IdentityProvider& idp) {
  std::string prefix(kIdentityPrefix);
  api.Add("GET", prefix + "/.well-known/openid-configuration",
          SyncHandler([&idp](const HttpRequest& r) { return idp.Discovery(r); }));
  api.Add("GET", prefix + "/authorize",
          SyncHandler([&idp](const HttpRequest& r) { return idp.Authorize(r); }));
  api.Add("POST", prefix + "/token", SyncHandler([&idp](const HttpRequest& r) { return idp.Token(r); }));
  api.Add("PUT", std::string(kUserPath),
          SyncHandler([&idp](const HttpRequest& r) { return idp.PutUser(r); }));
  api.Add("DELETE", std::string(kUserPath),
          SyncHandler([&idp](const HttpRequest& r) { return idp.DeleteUser(r); }));
  control.Add("GET", "/control/identity",
              SyncHandler([&idp](const HttpRequest&) { return JsonAnswer(idp.ControlJson()); }));
  control.Add("POST", "/control/identity",
              SyncHandler([&idp](const HttpRequest& r) { return idp.Control(r); }));
}

}  // namespace ambertide::devcloud
