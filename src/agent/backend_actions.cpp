// What the user asks of the agent through the tray: trust the organization CA again, fetch the policy now,
// look for an update, and show the recent activity that the platform recorded for this device.
#include <boost/json/value.hpp>

#include "agent/backend.h"
#include "base/json_read.h"
#include "base/strings.h"
#include "policy/syncer.h"

namespace ambertide::agent {

namespace {
constexpr auto kActivityTimeout = std::chrono::seconds(15);
}

std::shared_ptr<const config::Config> AgentBackend::managed() const {
  auto cfg = d_.cfg();
  if (cfg->Server.empty() || cfg->Key.empty()) return nullptr;
  return cfg;
}

ambertide::Status AgentBackend::TrustCA(const Ctx&) {
  std::error_code ec;
  if (!std::filesystem::exists(d_.ca_path, ec)) return Fail(localapi::kErrNotManaged);
  ambertide::Status st = d_.trust_ca ? d_.trust_ca() : Fail("trust_ca: no certificate store");
  if (st) {
    d_.log.Info("ca_trusted", {{"source", "tray"}});
  } else {
    d_.log.Error("trust_ca", {{"error", st.error()}});
  }
  if (d_.forget_trust) d_.forget_trust();
  return st;
}

ambertide::Status AgentBackend::SyncPolicy(const Ctx& ctx) {
  if (!d_.syncer) return Fail(localapi::kErrNotManaged);
  auto st = d_.syncer->Sync(ctx);
  if (st) {
    d_.log.Info("policy_synced", {{"version", d_.syncer->Version()}, {"source", "tray"}});
    return st;
  }
  if (Is(st.error(), policy::kErrNoAgentPolicy)) return Fail(localapi::kErrNotManaged);
  d_.log.Warn("policy_sync", {{"error", st.error()}, {"source", "tray"}});
  return st;
}

ambertide::Status AgentBackend::CheckUpdate(const Ctx&) {
  if (!d_.check_update) return Fail(localapi::kErrNotManaged);
  d_.check_update();
  return Ok();
}

Result<std::string> AgentBackend::Activity(const Ctx& ctx, SystemTime since) {
  auto cfg = managed();
  if (!cfg || !d_.http) return Fail(localapi::kErrNotManaged);
  std::string since_text = FormatRFC3339(since);
  {
    std::lock_guard lock(mu_);
    if (activity_at_ && activity_since_ == since_text && now() - *activity_at_ < kActivityCache) return activity_;
  }
  std::string server = cfg->Server;
  while (!server.empty() && server.back() == '/') server.pop_back();
  net::HttpRequest req;
  req.url = server + "/agent/v1/activity?since=" + QueryEscape(since_text);
  req.headers = {{"Authorization", "Bearer " + cfg->Key}};
  req.limit = kActivityLimit;
  req.timeout = kActivityTimeout;
  Ctx call = Ctx::WithTimeout(ctx, kActivityTimeout);
  auto answer = d_.http->Do(call, req);
  call.Cancel();
  if (!answer) return std::unexpected(answer.error().Wrap("activity"));
  if (answer->status != 200 || answer->body.size() >= kActivityLimit || !json::Parse(answer->body)) {
    return Fail("activity: platform answered " + std::to_string(answer->status));
  }
  std::lock_guard lock(mu_);
  activity_at_ = now();
  activity_since_ = since_text;
  activity_ = answer->body;
  return activity_;
}

bool AgentBackend::notifyAllowed(std::string_view kind) const {
  if (!d_.syncer || kind == "warn") return true;
  policy::NotificationSettings n = d_.syncer->Notifications();
  if (!n.known) return true;
  return kind == "masked" ? n.masked : n.blocked;
}

}  // namespace ambertide::agent
