// The status record: identity, settings, the protection checks in their fixed order, and what the policy,
// the pause and the detectors say. A status request must stay cheap because the tray polls it: only the
// cloud probe touches the network, and it is cached.
#include <fstream>
#include <sstream>

#include "agent/backend.h"
#include "agent/protection.h"
#include "base/json_writer.h"
#include "localapi/records_json.h"
#include "base/version.h"
#include "catrust/certificate.h"
#include "platform/host.h"
#include "policy/syncer.h"

namespace ambertide::agent {

namespace fs = std::filesystem;

AgentBackend::AgentBackend(AgentBackendDeps deps) : d_(std::move(deps)) {}

SystemTime AgentBackend::now() const { return d_.now ? d_.now() : std::chrono::system_clock::now(); }

localapi::Check AgentBackend::certificate(SystemTime at) const {
  CertificateInputs in;
  std::ifstream f(d_.ca_path, std::ios::binary);
  std::stringstream pem;
  if (f && (pem << f.rdbuf())) {
    in.file_read = true;
    in.trusted = d_.ca_trusted ? d_.ca_trusted() : std::nullopt;
    if (in.trusted && *in.trusted) {
      std::string text = pem.str();
      if (auto block = catrust::DecodePem(text)) {
        if (auto cert = catrust::ParseCertificate(block->block.bytes)) in.expiry = cert->not_after;
      }
    }
  }
  return certificateCheck(in, at);
}

localapi::Check AgentBackend::cloud(const Ctx& ctx, const config::Config& cfg, const PortalView& portal) {
  CloudInputs in;
  NetworkInputs net = d_.network ? d_.network() : NetworkInputs{};
  in.via_trusted_network = net.trusted;
  if (!in.via_trusted_network) {
    SystemTime at = now();
    bool fresh;
    {
      std::lock_guard lock(mu_);
      fresh = probed_at_ && at - *probed_at_ < kProbeCache;
      in.probe_ok = probe_ok_;
      in.probe_ms = probe_ms_;
    }
    if (!fresh) {
      // Probed without the lock: two stale readers may both probe, and the last one stores its answer.
      std::optional<int64_t> ms = d_.probe ? d_.probe(ctx, cfg.ProxyURL().HostPort()) : std::nullopt;
      std::lock_guard lock(mu_);
      probed_at_ = now();
      probe_ok_ = ms.has_value();
      probe_ms_ = ms.value_or(0);
      in.probe_ok = probe_ok_;
      in.probe_ms = probe_ms_;
    }
    in.captive_portal = !in.probe_ok && !portal.portal.empty();
  }
  return cloudCheck(in);
}

localapi::Status AgentBackend::Status(const Ctx& ctx) {
  std::shared_ptr<const config::Config> cfg = d_.cfg();
  SystemTime at = now();
  localapi::Status st;
  st.version = std::string(kVersion);
  st.started_at = d_.started;
  if (auto host = platform::HostName()) st.hostname = *host;
  st.managed = !cfg->Server.empty();
  if (st.managed) {
    if (auto url = config::ParseUrl(cfg->Server)) st.server = url->host;
  }
  st.fail_mode = cfg->FailMode;
  st.hosts = cfg->hostSet().Entries();
  st.steered_hosts = static_cast<int64_t>(st.hosts.size());
  st.updates = static_cast<bool>(d_.update_checked);
  if (d_.update_checked) {
    UpdateView u = d_.update_checked();
    if (u.checked != SystemTime{}) {
      st.update_checked = u.checked;
      st.update_error = u.failed;
    }
  }

  PortalView portal = d_.portal ? d_.portal() : PortalView{};
  st.checks.push_back(serviceCheck(d_.started));
  st.checks.push_back(systemProxyCheck(d_.sys != nullptr, d_.sys && d_.sys->LastApplied()));
  st.checks.push_back(certificate(at));
  st.checks.push_back(cloud(ctx, *cfg, portal));
  PolicyInputs policy_in{.has_syncer = d_.syncer != nullptr};
  if (d_.syncer) {
    policy_in.last_error = d_.syncer->LastError();
    policy_in.revision = d_.syncer->Revision();
    policy_in.synced = d_.syncer->Synced();
  }
  st.checks.push_back(policyCheck(policy_in));
  if (d_.network) {
    if (auto row = networkCheck(d_.network())) st.checks.push_back(*row);
  }
  if (d_.others) {
    if (auto row = otherClientsCheck(d_.others())) st.checks.push_back(*row);
  }
  if (cfg->DeveloperTools) st.checks.push_back(developerToolsCheck(d_.devenv_failed && d_.devenv_failed()));

  if (d_.syncer && d_.syncer->Revision() > 0) st.policy_version = std::to_string(d_.syncer->Revision());
  policy::Support support = d_.syncer ? d_.syncer->Support() : policy::Syncer::Absent().Support();
  st.report_issue = support.Enabled && st.managed;
  st.support_contact = support.Contact;
  st.language = support.Language;
  st.org_name = support.OrgName;
  st.help_url = support.HelpURL;
  st.end_user_messages = support.Messages;

  if (st.managed) {
    st.user = d_.user ? d_.user->Email() : std::string();
    st.sign_in_required = d_.syncer && d_.syncer->RequireSignIn() && st.user.empty();
    st.sign_in = d_.sign_in;
  }
  std::error_code ec;
  if (fs::exists(d_.ca_path, ec)) st.ca_path = fs::absolute(d_.ca_path, ec).string();

  if (d_.pause) {
    if (auto p = d_.pause()) {
      st.paused = true;
      st.paused_until = p->until;
      st.pause_reason = p->reason;
    }
  }
  st.can_pause = st.managed && d_.syncer && d_.syncer->AllowPause();
  st.clipboard_alerts = st.managed && d_.syncer && d_.syncer->ClipboardAlerts();

  if (!portal.portal.empty()) {
    st.portal = portal.portal;
    int64_t minutes = d_.syncer ? d_.syncer->CaptivePortalPauseMinutes() : 0;
    if (portal.found_at && minutes > 0) {
      SystemTime until = *portal.found_at + std::chrono::minutes(minutes);
      if (until > at) st.portal_paused_until = until;
    }
  }
  return st;
}

Result<std::string> AgentBackend::Diagnostics(const Ctx& ctx) {
  localapi::Status st = Status(ctx);
  st.end_user_messages.reset();
  std::shared_ptr<const config::Config> cfg = d_.cfg();
  json::Writer w;
  w.BeginObject();
  w.Key("arch").String("amd64");
  w.Key("generated_at").String(FormatRFC3339Nano(now()));
  w.Key("listen").String(cfg->Listen);
  w.Key("os").String("windows");
  w.Key("status");
  localapi::WriteStatus(w, st);
  w.Key("steered_hosts").BeginArray();
  for (const auto& h : st.hosts) w.String(h);
  w.EndArray();
  w.EndObject();
  return w.Take();
}

}  // namespace ambertide::agent
