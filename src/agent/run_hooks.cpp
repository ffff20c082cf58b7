#include "agent/run_hooks.h"

#include "enroll/enroll.h"
#include "localapi/client.h"

namespace ambertide::agent {

DeveloperTools::DeveloperTools(Deps deps) : d_(std::move(deps)) {
  machine_env_ = devenv::machineEnv(*d_.registry);
  env_ = std::make_unique<devenv::Windows>(machine_env_.get(), d_.dir / devenv::kStateFile);
  devenv_.Dir = d_.dir;
  devenv_.Listen = d_.listen;
  devenv_.CAPath = d_.dir / enroll::kOrgCAFile;
  devenv_.EnvWriter = env_.get();

  auto agent = d_.executable ? d_.executable() : Result<std::filesystem::path>(Fail("no agent executable"));
  if (!agent) {
    d_.log.Warn("coding_hooks", {{"error", agent.error()}});
    return;
  }
  agent_ = *agent;
  heartbeat::Repairs* repairs = d_.repairs;
  hooks_ = std::make_unique<codinghooks::Keeper>(codinghooks::Keeper::Options{
      .Dir = d_.dir,
      .Users = [] { return codinghooks::LocalUsers(); },
      .Apply = codinghooks::ApplyAs(agent_),
      .OnTamper =
          [repairs] {
            if (repairs) repairs->AddKind(heartbeat::kRepairCodingAgentHooks);
          },
      .Reachable = [](const codinghooks::User& user) { return localapi::MayConnect(user.Name); },
      .Log = d_.log,
  });
}

codinghooks::Spec DeveloperTools::HooksSpec() const {
  codinghooks::Spec spec;
  const policy::Syncer& syncer = d_.syncer ? *d_.syncer : policy::Syncer::Absent();
  policy::CodingHooks hooks = syncer.CodingAgentHooks();
  spec.Mode = hooks.Mode.empty() ? "off" : hooks.Mode;
  spec.Tools = hooks.Tools;
  spec.Agent = agent_.string();
  std::shared_ptr<const config::Config> cfg = d_.cfg ? d_.cfg() : nullptr;
  spec.FailClosed = !cfg || cfg->FailMode != "open";
  return spec;
}

void DeveloperTools::Start(const Ctx& tasks, TaskGroup& group) {
  group.Go([this, tasks] {
    devenv::keepDevEnv(
        tasks, devenv_,
        [this] {
          std::shared_ptr<const config::Config> cfg = d_.cfg ? d_.cfg() : nullptr;
          return cfg && cfg->DeveloperTools;
        },
        d_.log);
  });
  if (!hooks_) return;
  group.Go([this, tasks] {
    hooks_->Run(
        tasks, [this] { return HooksSpec(); }, codinghooks::kSyncPeriod);
  });
}

bool DeveloperTools::devenvFailed() const { return devenv_.State().second.has_value(); }

std::map<std::string, std::string> DeveloperTools::hooksStatus() const {
  if (!hooks_) return {};
  return hooks_->Status().value_or(codinghooks::StatusMap{});
}

void DeveloperTools::WakeHooks() {
  if (hooks_) hooks_->Wake();
}

}  // namespace ambertide::agent
