// The agent's link with the organization's platform while it runs: the signed policy and the steering
// configuration it yields, the organization CA rotation, the trust check behind "ca_trusted", and the
// heartbeat with its snapshot, acknowledgement and revocation handling. The run loop builds it after the
// steering proxy and starts its tasks once the listener is up.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/task_group.h"
#include "base/ctx.h"
#include "base/logger.h"
#include "carotate/rotator.h"
#include "catrust/trust_cache.h"
#include "config/config.h"
#include "consoleuser/consoleuser.h"
#include "deviceuser/deviceuser.h"
#include "heartbeat/loop.h"
#include "heartbeat/repairs.h"
#include "heartbeat/wake_queue.h"
#include "managed/managed.h"
#include "net/http_client.h"
#include "platform/registry.h"
#include "policy/syncer.h"
#include "posture/posture.h"

namespace ambertide::agent {

class PlatformLink {
 public:
  struct Deps {
    std::filesystem::path dir;
    std::shared_ptr<const config::Config> cfg;
    Logger log;
    std::shared_ptr<net::HttpClient> http;
    platform::Registry* registry = nullptr;
    managed::Settings settings;
    // Hands a new steering configuration to the steering proxy as a whole.
    std::function<void(std::shared_ptr<const config::Config>)> set_config;
    // The steering configuration in force (the enrolled one changed by the latest policy).
    std::function<std::shared_ptr<const config::Config>()> current_config;
    // The live protection fields ("system_proxy") for the heartbeat.
    std::function<std::string()> system_proxy_state;
    // The device user, which heartbeat answers may set or clear; absent: left alone.
    deviceuser::Store* user = nullptr;
  };

  // Builds the CA rotator and the policy syncer; the cached policy is applied at once.
  explicit PlatformLink(Deps deps);

  // Whether the organization CA file exists and is trusted (cached for a minute); none when there is no
  // file or the check failed. Blocking: for worker threads.
  std::optional<bool> CaTrusted(bool fresh);
  // Forgets the cached trust answer (after the user asked to trust the CA again).
  void ForgetTrust() { trust_.Forget(); }
  const std::shared_ptr<net::HttpClient>& http() const { return d_.http; }

  // Starts the initial policy sync and the heartbeat (with a server), on worker threads.
  // on_revoked_restart: called when a revocation sends the device back to setup mode.
  void StartTasks(const Ctx& tasks, TaskGroup& group, std::function<void()> on_revoked_restart);

  policy::Syncer* syncer() const { return syncer_.get(); }
  heartbeat::Repairs& repairs() { return repairs_; }
  heartbeat::WakeQueue& heartbeat_wake() { return wake_; }

 private:
  heartbeat::Report Snapshot(const Ctx& ctx);
  void OnAck(const Ctx& ctx, const heartbeat::Ack& ack);
  void OnRevoked(const std::function<void()>& restart);

  Deps d_;
  std::filesystem::path ca_path_;
  carotate::Rotator rotator_;
  catrust::TrustCache trust_;
  std::shared_ptr<policy::Syncer> syncer_;
  heartbeat::Repairs repairs_;
  heartbeat::WakeQueue wake_;
  std::unique_ptr<posture::RegistryReader> posture_reader_;
  posture::Reporter posture_;
  consoleuser::Reader console_user_;
};

}  // namespace ambertide::agent
