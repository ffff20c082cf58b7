// The hook_check operation: the agent backend hands it to the hook check, which reads the policy's hook
// mode and tools through the syncer, the platform server and device key from the configuration in force,
// and asks the AI gateway with the backend's HTTP client. The check lives as long as the backend, so its
// slots bound every hook process of every user together.
#include "agent/backend.h"
#include "hookcheck/hook_check.h"
#include "policy/syncer.h"

namespace ambertide::agent {

std::shared_ptr<hookcheck::HookCheck> AgentBackend::hookChecks() {
  std::lock_guard lock(hooks_mu_);
  if (hook_checks_) return hook_checks_;
  // The syncer belongs to the run loop, which outlives the backend's requests: not owned here.
  std::shared_ptr<const policy::Syncer> syncer(std::shared_ptr<void>(), d_.syncer);
  auto cfg = d_.cfg;
  hook_checks_ = std::make_shared<hookcheck::HookCheck>(hookcheck::HookCheck::Deps{
      .syncer = d_.syncer ? syncer : nullptr,
      .paused = d_.paused,
      .platform =
          [cfg] {
            std::shared_ptr<const config::Config> c = cfg ? cfg() : nullptr;
            if (!c) return hookcheck::Platform{};
            return hookcheck::Platform{.server = c->Server, .key = c->Key};
          },
      .http = d_.http,
      .log = d_.log,
  });
  return hook_checks_;
}

Result<localapi::HookOut> AgentBackend::HookCheck(const Ctx& ctx, const localapi::HookIn& in) {
  std::shared_ptr<hookcheck::HookCheck> checks = hookChecks();
  return checks->Check(ctx, in);
}

}  // namespace ambertide::agent
