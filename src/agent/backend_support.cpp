// The user's pause and resume, support reports and diagnostics bundles, as the agent backend answers them:
// the pause state and its code check, the report outbox, and bundles built from the status, the steered
// hosts, the log and the secrets they must not carry.
#include "agent/backend.h"
#include "base/strings.h"
#include "diag/bundle.h"
#include "localapi/records_json.h"
#include "pause/user.h"
#include "policy/syncer.h"

namespace ambertide::agent {

namespace {

// A pause error as the local API answers it: its refusal code, or the error itself (unavailable).
ambertide::Status PauseAnswer(const Error& err) {
  std::string code = pause::RefusalCode(err);
  if (code == "not_managed") return Fail(localapi::kErrNotManaged);
  if (!code.empty()) return std::unexpected(localapi::RefusedError(code));
  return std::unexpected(err);
}

}  // namespace

ambertide::Status AgentBackend::Pause(const Ctx&, const localapi::PauseIn& in) {
  const SupportDeps& s = d_.support;
  if (!s.pause || !d_.syncer) return Fail(localapi::kErrNotManaged);
  pause::PausePolicy policy{.allow = d_.syncer->AllowPause(), .minutes = d_.syncer->PauseMinutes()};
  auto until =
      pause::UserPause(s.pause.get(), &policy, s.code_check.get(), in.code, in.reason, now(), d_.log);
  if (!until) return PauseAnswer(until.error());
  // The platform learns of the pause with the next heartbeat, which goes out now.
  if (s.wake_heartbeat) s.wake_heartbeat();
  return Ok();
}

ambertide::Status AgentBackend::Resume(const Ctx&) {
  const SupportDeps& s = d_.support;
  if (!s.pause) return Fail(localapi::kErrNotManaged);
  auto st = pause::UserResume(s.pause.get(), d_.log);
  if (s.wake_heartbeat) s.wake_heartbeat();
  if (!st) return PauseAnswer(st.error());
  return Ok();
}

Result<localapi::ReportOut> AgentBackend::Report(const Ctx& ctx, const localapi::ReportIn& in) {
  const SupportDeps& s = d_.support;
  if (!s.outbox) return Fail(localapi::kErrNotManaged);
  policy::Support support = d_.syncer ? d_.syncer->Support() : policy::Syncer::Absent().Support();
  if (!support.Enabled) return Fail(localapi::kErrDisabled);
  std::string bundle;
  if (in.include_diagnostics) {
    auto built = Bundle(ctx);
    if (built) {
      bundle = std::move(*built);
    } else {
      d_.log.Warn("report_bundle", {{"error", built.error()}});
    }
  }
  auto sent = s.outbox->Submit(
      ctx, bundle, report::Report{.category = in.category, .app = in.app, .description = in.description});
  if (!sent) {
    if (Is(sent.error(), report::kErrRefused)) return Fail(localapi::kErrDisabled);
    return std::unexpected(sent.error());
  }
  localapi::ReportOut out;
  out.reference = sent->reference;
  out.queued = !sent->sent;
  out.support_contact = sent->support_contact.empty() ? support.Contact : sent->support_contact;
  return out;
}

Result<std::string> AgentBackend::Bundle(const Ctx& ctx) {
  localapi::Status st = Status(ctx);
  st.end_user_messages.reset();
  std::shared_ptr<const config::Config> cfg = d_.cfg();
  std::vector<std::string> secrets;
  if (!cfg->Key.empty()) secrets.push_back(cfg->Key);
  if (!d_.support.dir.empty()) {
    // An unreadable secret file holds nothing the log could have printed from it.
    if (auto secret = pause::ReadPauseSecret(d_.support.dir); secret && *secret) secrets.push_back(**secret);
  }
  diag::BundleInput in{
      .status_json = localapi::EncodeStatus(st),
      .steered_hosts = cfg->hostSet().Entries(),
      .listen = cfg->Listen,
      .ring = d_.log.ring().get(),
      .log_file = d_.support.log_file,
      .scrubber = diag::Scrubber(std::move(secrets)),
      .now = now(),
  };
  return diag::Build(in);
}

}  // namespace ambertide::agent
