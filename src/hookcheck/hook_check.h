// The agent's side of the hook check (the local API's hook_check, which the agent backend delegates to
// here): whether hooks are on for the assistant, in which mode, how many checks may talk to the gateway at
// once, and the gateway call itself. Enforce checks wait for one of 8 slots within the request's context;
// monitor checks take one of 4 slots without waiting and run on a thread of their own, so the assistant
// is never held up, and are dropped when all 4 are busy.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/logger.h"
#include "localapi/records.h"
#include "net/http_client.h"
#include "policy/syncer.h"

namespace ambertide::hookcheck {

inline constexpr size_t kEnforceSlots = 8;
inline constexpr size_t kMonitorSlots = 4;

// A fixed number of slots; thread-safe.
class Slots {
 public:
  explicit Slots(size_t n) : n_(n) {}
  bool TryTake();
  // Waits until a slot is free or ctx ends; false when ctx ended first.
  bool Take(const Ctx& ctx);
  void Release();
  size_t InUse() const;

 private:
  const size_t n_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t used_ = 0;
};

// Where the gateway is and the device's credential, from the agent's configuration.
struct Platform {
  std::string server;
  std::string key;
};

class HookCheck {
 public:
  struct Deps {
    std::shared_ptr<const policy::Syncer> syncer;  // null: no policy (hooks off)
    std::function<bool()> paused;                  // empty: never paused
    std::function<Platform()> platform;            // read at each check
    std::shared_ptr<net::HttpClient> http;         // the backend's client (20-second time-out)
    Logger log;
  };

  explicit HookCheck(Deps deps);
  // Cancels the monitor checks still running and waits for them.
  ~HookCheck();
  HookCheck(const HookCheck&) = delete;
  HookCheck& operator=(const HookCheck&) = delete;

  // Blocking; ctx is the local API request's context. Errors that carry a refusal code are (or wrap)
  // localapi::RefusedError; others are answered "unavailable" by the local API.
  Result<localapi::HookOut> Check(const Ctx& ctx, const localapi::HookIn& in);

  // Waits until every monitor check started so far has finished.
  void WaitIdle();

  const Slots& enforceSlots() const { return enforce_; }
  const Slots& monitorSlots() const { return monitor_; }

 private:
  void startMonitor(const Platform& p, const localapi::HookIn& in);
  void reapFinished();

  Deps deps_;
  Slots enforce_{kEnforceSlots};
  Slots monitor_{kMonitorSlots};
  Ctx life_ = Ctx::WithCancel(Ctx::Background());

  std::mutex threads_mu_;
  uint64_t next_thread_ = 0;
  std::map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> finished_;
};

}  // namespace ambertide::hookcheck
