// The stand-in identity provider of the organization, and the platform's device-user calls that accept
// its access tokens. The provider is an OpenID Connect issuer for native apps: the authorization-code flow
// with PKCE (method S256 only) and a loopback redirect URI. Its authorization endpoint signs in one
// configured test user at once (no login page) and redirects back; its token endpoint checks the code
// (single use, ten minutes), the client, the redirect URI and the code verifier, and issues an access token
// that the platform API then accepts for sign-in enrollment and for the device user.
//
// On the platform API face (the issuer is "<scheme>://<Host>/idp" unless the control call sets one):
//   GET  /idp/.well-known/openid-configuration  -> {"issuer","authorization_endpoint","token_endpoint",..}
//   GET  /idp/authorize?response_type=code&client_id&redirect_uri&state&code_challenge
//        &code_challenge_method=S256[&scope&login_hint]
//        -> 302 to redirect_uri with "code", "state" and "iss" (or "error" such as "access_denied");
//        an unknown client or a redirect URI that is not http on a loopback host: 400, never redirected
//   POST /idp/token  form grant_type=authorization_code, code, redirect_uri, client_id, code_verifier
//        -> 200 {"access_token","token_type":"Bearer","expires_in":3600}; otherwise 400 {"error"}:
//        "unsupported_grant_type", "invalid_request", "invalid_client", "invalid_grant" (unknown, expired or
//        reused code, another redirect URI or client, a verifier that does not match the challenge)
//   PUT  /agent/v1/user  Bearer device key, {"access_token"} -> 200 {"user_email"}; an access token the
//        platform does not know: 401 "sign_in_rejected"; an unknown device key: 401 "invalid_device_key"
//   DELETE /agent/v1/user  Bearer device key -> 200 {"user_email":null}
// On the control face:
//   GET/POST /control/identity {"user":"ann@example.com", "client_id":"ambertide-agent",
//        "issuer":"http://..."|null, "deny":"access_denied"|null,
//        "user_refuse":{"status","code","title"}|null, "reset":true} "deny" makes the authorization endpoint
//        answer that error; "user_refuse" answers PUT /agent/v1/user with that refusal (org_forbidden,
//        device_limit_reached, agent_client_required, ...). The GET also reports counters. The sign-in
//        enrollment's refusals are set with /control/enroll "refuse", the heartbeat's "user_email" with
//        /control/heartbeat.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "devcloud/router.h"
#include "devcloud/state.h"

namespace ambertide::devcloud {

inline constexpr std::string_view kIdentityPrefix = "/idp";
inline constexpr std::string_view kUserPath = "/agent/v1/user";
inline constexpr std::string_view kDefaultClientId = "ambertide-agent";
inline constexpr std::string_view kDefaultTestUser = "ann@example.com";
inline constexpr std::chrono::minutes kCodeLifetime{10};

// An application/x-www-form-urlencoded text (a query or a form body) as name and value pairs, decoded
// ("+" is a space, "%XX" a byte). A malformed escape fails.
Result<std::vector<std::pair<std::string, std::string>>> ParseForm(std::string_view text);
// Percent-encodes a form value (unreserved characters stay).
std::string FormEscape(std::string_view s);
// Whether a redirect URI is one a native app may use: http, a loopback host ("localhost", 127.0.0.0/8,
// ::1), any port, no user information and no fragment.
bool IsLoopbackRedirect(std::string_view uri);
// The PKCE S256 challenge of a verifier: unpadded base64url of its SHA-256.
std::string S256Challenge(std::string_view verifier);

struct IdentitySettings {
  std::string user{kDefaultTestUser};
  std::string client_id{kDefaultClientId};
  std::string issuer;  // empty: from the request's Host
  std::string deny;    // an error the authorization endpoint answers instead of a code
  std::optional<PlatformRefusal> user_refuse;
};

struct IdentityStats {
  int64_t authorized = 0;  // codes issued
  int64_t refused = 0;     // authorization requests answered 400 or with an error
  int64_t issued = 0;      // access tokens issued
  int64_t exchange_failures = 0;
  std::string last_error;  // of the token endpoint
  int64_t user_sign_ins = 0;
  int64_t user_sign_outs = 0;
};

class IdentityProvider {
 public:
  explicit IdentityProvider(State& state) : state_(state) {}

  HttpAnswer Discovery(const HttpRequest& req) const;
  HttpAnswer Authorize(const HttpRequest& req);
  HttpAnswer Token(const HttpRequest& req);
  HttpAnswer PutUser(const HttpRequest& req);
  HttpAnswer DeleteUser(const HttpRequest& req);
  HttpAnswer Control(const HttpRequest& req);
  std::string ControlJson() const;

  // For tests: the clock of code lifetimes.
  void SetClock(std::function<std::chrono::steady_clock::time_point()> now) { now_ = std::move(now); }

 private:
  struct Grant {
    std::string client_id;
    std::string redirect_uri;
    std::string challenge;
    std::string email;
    std::chrono::steady_clock::time_point issued;
  };
  std::string Issuer(const HttpRequest& req) const;
  std::chrono::steady_clock::time_point Now() const {
    return now_ ? now_() : std::chrono::steady_clock::now();
  }
  HttpAnswer TokenError(std::string_view error, std::string_view description);

  State& state_;
  std::function<std::chrono::steady_clock::time_point()> now_;
  mutable std::mutex mu_;
  IdentitySettings settings_;
  IdentityStats stats_;
  std::map<std::string, Grant, std::less<>> codes_;
};

void AddIdentityRoutes(Router& api, Router& control, IdentityProvider& idp);

}  // namespace ambertide::devcloud
