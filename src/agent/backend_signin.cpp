// The device user: signing a user in with an access token from the organization's identity provider,
// signing out, and what the sign-in gate asks (is a user required) and reports (a refused host).
#include <algorithm>

#include "agent/backend.h"
#include "policy/syncer.h"

namespace ambertide::agent {

namespace {
constexpr std::string_view kSignInRefusals[] = {"org_forbidden", "device_limit_reached", "agent_client_required"};
}

ambertide::Status AgentBackend::SignInUser(const Ctx& ctx, const localapi::SignInIn& in) {
  auto cfg = managed();
  if (!cfg || !d_.sign_in || !d_.user || !d_.http) return Fail(localapi::kErrNotManaged);
  auto email = deviceuser::SignIn(ctx, *d_.http, cfg->Server, cfg->Key, in.access_token);
  if (!email) {
    if (Is(email.error(), deviceuser::kErrSignInRejected)) {
      d_.log.Warn("user_sign_in", {{"error", "sign_in_rejected"}});
      return std::unexpected(localapi::RefusedError("sign_in_rejected"));
    }
    if (auto refusal = deviceuser::AsPlatformError(email.error());
        refusal && std::ranges::find(kSignInRefusals, refusal->code) != std::end(kSignInRefusals)) {
      d_.log.Warn("user_sign_in", {{"error", refusal->code}});
      return std::unexpected(localapi::RefusedError(refusal->code));
    }
    d_.log.Warn("user_sign_in", {{"error", "unavailable"}});
    return std::unexpected(email.error());
  }
  if (auto st = d_.user->Set(*email); !st) d_.log.Error("user_store", {{"error", st.error()}});
  d_.log.Info("user_signed_in");
  return Ok();
}

ambertide::Status AgentBackend::SignOutUser(const Ctx& ctx) {
  auto cfg = managed();
  if (!cfg || !d_.http) return Fail(localapi::kErrNotManaged);
  if (auto st = deviceuser::SignOut(ctx, *d_.http, cfg->Server, cfg->Key); !st) {
    d_.log.Warn("user_sign_out", {{"error", st.error()}});
    return st;
  }
  if (d_.user) {
    if (auto st = d_.user->Set(""); !st) d_.log.Error("user_store", {{"error", st.error()}});
  }
  d_.log.Info("user_signed_out");
  return Ok();
}

bool AgentBackend::signInRequired() const {
  return d_.syncer && d_.syncer->RequireSignIn() && (!d_.user || d_.user->Email().empty());
}

void AgentBackend::refusedUntilSignIn(const std::string& host) {
  if (!d_.events) return;
  SystemTime at = now();
  events::Event e;
  e.id = "signin:" + host + ":" + FormatRFC3339Nano(at);
  e.occurred_at = at;
  e.app = host;
  e.kind = "blocked";
  e.reason = "sign_in_required";
  d_.events->Add(std::move(e));
}

}  // namespace ambertide::agent
