#include "agent/platform_link.h"

#include <chrono>

#include "base/version.h"
#include "enroll/enroll.h"
#include "hwserial/hwserial.h"
#include "net/io.h"
#include "posture/program_runner.h"

namespace ambertide::agent {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
constexpr auto kReachableTimeout = 5s;
}  // namespace

PlatformLink::PlatformLink(Deps deps)
    : d_(std::move(deps)),
      ca_path_(d_.dir / "org-ca.pem"),
      rotator_(carotate::StoreParams(d_.dir)),
      posture_reader_(posture::ReaderOf(*d_.registry)),
      posture_([this](const Ctx& ctx) {
        return posture::Collect(ctx, *posture_reader_, posture::NoPrograms());
      }),
      console_user_(posture::NoPrograms()) {
  Logger log = d_.log;
  carotate::Rotator* rotator = &rotator_;
  syncer_ = policy::newPolicySyncer(
      *d_.cfg, d_.dir, d_.http, d_.set_config,
      [rotator, log](const policy::ProxyCA& block) { carotate::applyProxyCA(*rotator, block, log); }, log);
}

std::optional<bool> PlatformLink::CaTrusted(bool fresh) {
  std::error_code ec;
  if (!fs::exists(ca_path_, ec)) return std::nullopt;
  auto trusted = fresh ? trust_.Check(ca_path_) : trust_.Trusted(ca_path_);
  if (!trusted) return std::nullopt;
  return *trusted;
}

heartbeat::Report PlatformLink::Snapshot(const Ctx& ctx) {
  // The policy may have changed the forward proxy and the fail mode since start.
  std::shared_ptr<const config::Config> current = d_.current_config ? d_.current_config() : d_.cfg;
  const config::Config& cfg = *current;
  heartbeat::Report r;
  r.agent_version = std::string(kVersion);
  r.system_proxy = d_.system_proxy_state();
  r.ca_trusted = CaTrusted(true);
  r.forward_proxy_reachable = net::TryDialBlocking(ctx, cfg.ProxyURL().HostPort(), kReachableTimeout);
  r.fail_mode = cfg.FailMode;
  if (syncer_) {
    r.policy_version = syncer_->Version();
    r.policy_error = syncer_->LastError();
  }
  r.serial_number = hwserial::Read(posture::NoPrograms());
  r.mdm_device_id = d_.settings.MdmDeviceID;
  r.candidate_user = console_user_.Read();
  r.posture = posture_.Next(ctx);
  if (d_.pause) {
    if (pause::ActivePause p = d_.pause(); p.active) {
      r.paused_until = p.until;
      r.pause_reason = p.reason;
    }
  }
  r.mdm_groups = d_.settings.Groups();
  r.ca_fingerprints = carotate::reconcileProxyCA(rotator_, d_.log);
  if (d_.coding_hooks_status) r.coding_agent_hooks = d_.coding_hooks_status();
  return r;
}

void PlatformLink::OnAck(const Ctx& ctx, const heartbeat::Ack& ack) {
  if (d_.apply_remote_pause) d_.apply_remote_pause(ack);
  if (auto user = ack.User(); user && d_.user) {
    if (auto st = d_.user->Set(*user); !st) d_.log.Error("user_store", {{"error", st.error()}});
  }
  // An equal version only confirms the policy in force; another one fetches it.
  std::string before = syncer_ ? syncer_->Version() : std::string();
  policy::syncPolicy(ctx, syncer_.get(), ack.policy_version, d_.log);
  if (d_.diagnostics && !ack.diagnostics_request_id.empty()) d_.diagnostics(ctx, ack.diagnostics_request_id);
  if (syncer_ && d_.policy_version_changed && syncer_->Version() != before) d_.policy_version_changed();
}

void PlatformLink::OnRevoked(const std::function<void()>& restart) {
  managed::Settings settings = managed::readSettings(d_.log, *d_.registry);
  if (!settings.StrictEnforcement) {
    d_.log.Warn("device_revoked",
                {{"hint", "re-enroll the device; with StrictEnforcement it would go back to setup mode"}});
    return;
  }
  auto st = enroll::retireEnrollment(d_.dir, std::chrono::system_clock::now(), settings.EnrollmentToken);
  if (!st) {
    d_.log.Error("device_revoked_retire", {{"error", st.error()}});
    return;
  }
  d_.log.Warn("device_revoked", {{"action", "back_to_setup"}});
  restart();
}

void PlatformLink::StartTasks(const Ctx& tasks, TaskGroup& group, std::function<void()> on_revoked_restart) {
  if (d_.cfg->Server.empty()) return;
  if (syncer_) {
    group.Go([this, tasks] {
      std::string before = syncer_->Version();
      policy::syncPolicy(tasks, syncer_.get(), "", d_.log);
      // The hooks keeper's first sync may have run before the policy in force arrived.
      if (d_.policy_version_changed && syncer_->Version() != before) d_.policy_version_changed();
    });
  }
  heartbeat::Client client{.Server = d_.cfg->Server,
                           .Key = d_.cfg->Key,
                           .Http = d_.http,
                           .OnRevoked = [this, restart = std::move(on_revoked_restart)] { OnRevoked(restart); }};
  group.Go([this, tasks, client = std::move(client)] {
    heartbeat::RunWithWake(
        tasks, client, heartbeat::kDefaultPeriod, [this, tasks] { return Snapshot(tasks); }, repairs_,
        [this, tasks](const heartbeat::Ack& ack) { OnAck(tasks, ack); }, wake_, d_.log);
  });
}

}  // namespace ambertide::agent
