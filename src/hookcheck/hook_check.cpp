#include "hookcheck/hook_check.h"

#include <algorithm>
#include <system_error>

#include "hookcheck/gateway.h"
#include "localapi/backend.h"

namespace ambertide::hookcheck {

bool Slots::TryTake() {
  std::lock_guard lock(mu_);
  if (used_ >= n_) return false;
  ++used_;
  return true;
}

bool Slots::Take(const Ctx& ctx) {
  // Registered before the lock is taken: the callback takes it too, and may run at once.
  auto reg = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return used_ < n_ || ctx.Done(); });
  if (ctx.Done()) return false;
  ++used_;
  return true;
}

void Slots::Release() {
  {
    std::lock_guard lock(mu_);
    if (used_ > 0) --used_;
  }
  cv_.notify_all();
}

size_t Slots::InUse() const {
  std::lock_guard lock(mu_);
  return used_;
}

HookCheck::HookCheck(Deps deps) : deps_(std::move(deps)) {}

HookCheck::~HookCheck() {
  life_.Cancel();
  WaitIdle();
}

Result<localapi::HookOut> HookCheck::Check(const Ctx& ctx, const localapi::HookIn& in) {
  reapFinished();
  const policy::Syncer& syncer = deps_.syncer ? *deps_.syncer : policy::Syncer::Absent();
  policy::CodingHooks hooks = syncer.CodingAgentHooks();
  bool listed = std::find(hooks.Tools.begin(), hooks.Tools.end(), in.app) != hooks.Tools.end();
  bool paused = deps_.paused && deps_.paused();
  if (hooks.Mode.empty() || hooks.Mode == "off" || !listed || paused) return localapi::HookOut{.mode = "off"};

  Platform p = deps_.platform ? deps_.platform() : Platform{};
  if (p.server.empty() || p.key.empty()) return Fail(localapi::kErrNotManaged);
  if (!deps_.http) return Fail(kErrUnreachable);

  if (hooks.Mode == "monitor") {
    if (monitor_.TryTake()) {
      startMonitor(p, in);
    } else {
      deps_.log.Warn("hook_check_dropped", {{"app", in.app}});
    }
    return localapi::HookOut{.mode = "monitor"};
  }

  if (!enforce_.Take(ctx)) return std::unexpected(localapi::RefusedError("busy"));
  Ctx call_ctx = Ctx::WithTimeout(ctx, kGatewayTimeout);
  auto out = checkAtGateway(call_ctx, *deps_.http, p.server, p.key, "enforce", in.app, in.event, in.inputs);
  enforce_.Release();
  if (!out) {
    deps_.log.Warn("hook_check", {{"app", in.app}, {"mode", "enforce"}, {"error", hookErrorCode(out.error())}});
    // A refusal keeps its code for the hook command; anything else is answered "unavailable".
    return std::unexpected(out.error());
  }
  return out;
}

void HookCheck::startMonitor(const Platform& p, const localapi::HookIn& in) {
  std::lock_guard lock(threads_mu_);
  uint64_t id = next_thread_++;
  auto run = [this, id, p, in] {
    // Its own time limit, not the request's: the answer was given already.
    Ctx ctx = Ctx::WithTimeout(life_, kGatewayTimeout);
    auto out = checkAtGateway(ctx, *deps_.http, p.server, p.key, "monitor", in.app, in.event, in.inputs);
    if (!out) {
      deps_.log.Warn("hook_check", {{"app", in.app}, {"mode", "monitor"}, {"error", hookErrorCode(out.error())}});
    }
    monitor_.Release();
    {
      std::lock_guard done(threads_mu_);
      finished_.push_back(id);
    }
  };
  try {
    threads_.emplace(id, std::thread(std::move(run)));
  } catch (const std::system_error&) {
    monitor_.Release();
    deps_.log.Warn("hook_check_dropped", {{"app", in.app}});
  }
}

void HookCheck::reapFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(threads_mu_);
    for (uint64_t id : finished_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;
      done.push_back(std::move(it->second));
      threads_.erase(it);
    }
    finished_.clear();
  }
  for (auto& t : done) t.join();
}

void HookCheck::WaitIdle() {
  std::vector<std::thread> all;
  {
    std::lock_guard lock(threads_mu_);
    for (auto& [id, t] : threads_) all.push_back(std::move(t));
    threads_.clear();
  }
  for (auto& t : all) t.join();
  std::lock_guard lock(threads_mu_);
  finished_.clear();
}

}  // namespace ambertide::hookcheck
