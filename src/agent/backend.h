// The agent backend: what the local API answers once the device is enrolled. Each concern has its own
// file (backend_status.cpp assembles the status with its protection checks); the class only holds what
// they share. Components that are not part of this agent are left absent and their rows or members are
// simply not shown.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/status_checks.h"
#include "agent/support_deps.h"
#include "base/logger.h"
#include "base/time.h"
#include "config/config.h"
#include "deviceuser/deviceuser.h"
#include "events/buffer.h"
#include "localapi/backend.h"
#include "net/http_client.h"

namespace ambertide::policy {
class Syncer;
}
namespace ambertide::hookcheck {
class HookCheck;
}

namespace ambertide::agent {

class ObservedManager;

// A pause in force, as the status shows it.
struct PauseView {
  SystemTime until{};
  std::string reason;
};

// The updater's last check, as the status shows it.
struct UpdateView {
  SystemTime checked{};  // zero: no check yet
  bool failed = false;
};

struct PortalView {
  std::string portal;  // empty: none found
  std::optional<SystemTime> found_at;
};

struct AgentBackendDeps {
  SystemTime started{};
  // The configuration in force (the steering proxy's copy, which policies replace).
  std::function<std::shared_ptr<const config::Config>()> cfg;
  // Absent when the agent does not manage the system proxy.
  const ObservedManager* sys = nullptr;
  std::filesystem::path ca_path;
  policy::Syncer* syncer = nullptr;  // absent when not managed
  // The cached trust test of the CA file; none when it failed. Blocking.
  std::function<std::optional<bool>()> ca_trusted;
  // Connects to address ("host:port") within the time-out; the whole milliseconds it took, or none.
  std::function<std::optional<int64_t>(const Ctx&, const std::string& address)> probe;
  std::optional<localapi::SignIn> sign_in;
  // Installs the CA file into the machine's Root store; then forgets the cached trust answer.
  std::function<ambertide::Status()> trust_ca;
  std::function<void()> forget_trust;
  // Platform calls (activity); 20-second time-out.
  std::shared_ptr<net::HttpClient> http;
  Logger log;
  std::function<SystemTime()> now;  // empty: the system clock

  // Components that join the agent later; each may be absent.
  std::function<std::optional<PauseView>()> pause;
  std::function<NetworkInputs()> network;
  std::function<PortalView()> portal;
  std::function<std::vector<std::string>()> others;
  std::function<bool()> devenv_failed;
  deviceuser::Store* user = nullptr;  // the device user; absent: none can sign in
  // The backend's activity buffer.
  events::Buffer* events = nullptr;
  // Protection is paused now (the hook check then answers "off"); absent: never.
  std::function<bool()> paused;
  // Pause, resume, support reports and diagnostics bundles.
  SupportDeps support;
  // Asks the updater to check now without waiting; absent: no updater.
  std::function<void()> check_update;
  // The updater's last check; absent: no updater.
  std::function<UpdateView()> update_checked;
};

class AgentBackend : public localapi::Backend {
 public:
  static constexpr std::chrono::seconds kProbeCache{30};
  static constexpr std::chrono::seconds kProbeTimeout{5};
  static constexpr std::chrono::seconds kActivityCache{60};
  static constexpr size_t kActivityLimit = 262145;

  explicit AgentBackend(AgentBackendDeps deps);

  Result<std::string> Activity(const Ctx& ctx, SystemTime since) override;
  Result<warn::Answered> AnswerWarn(const Ctx& ctx, const localapi::WarnIn& in) override;
  Result<std::string> Bundle(const Ctx& ctx) override;
  ambertide::Status CheckUpdate(const Ctx& ctx) override;
  Result<std::string> Diagnostics(const Ctx& ctx) override;
  ambertide::Status EnrollSignIn(const Ctx& ctx, const localapi::SignInIn& in) override;
  localapi::EventsOut Events(int64_t after) override;
  ambertide::Status Feedback(const Ctx& ctx, const localapi::FeedbackIn& in) override;
  Result<localapi::HookOut> HookCheck(const Ctx& ctx, const localapi::HookIn& in) override;
  ambertide::Status Pause(const Ctx& ctx, const localapi::PauseIn& in) override;
  Result<localapi::ReportOut> Report(const Ctx& ctx, const localapi::ReportIn& in) override;
  ambertide::Status Resume(const Ctx& ctx) override;
  ambertide::Status SignInUser(const Ctx& ctx, const localapi::SignInIn& in) override;
  ambertide::Status SignOutUser(const Ctx& ctx) override;
  localapi::Status Status(const Ctx& ctx) override;
  ambertide::Status SyncPolicy(const Ctx& ctx) override;
  ambertide::Status TrustCA(const Ctx& ctx) override;
  Result<warn::Warning> Warn(const Ctx& ctx, const localapi::WarnIn& in) override;

  // Whether an activity event of this kind may reach the user (the event poller's filter).
  bool notifyAllowed(std::string_view kind) const;
  // The policy requires a signed-in user and none is.
  bool signInRequired() const;
  // Records a refusal of the sign-in gate as an activity event.
  void refusedUntilSignIn(const std::string& host);

 private:
  // Managed: the configuration names a platform server and has a device key.
  std::shared_ptr<const config::Config> managed() const;
  SystemTime now() const;
  localapi::Check certificate(SystemTime now) const;
  localapi::Check cloud(const Ctx& ctx, const config::Config& cfg, const PortalView& portal);

  AgentBackendDeps d_;

  std::mutex mu_;  // the cloud-probe cache
  std::optional<SystemTime> probed_at_;
  bool probe_ok_ = false;
  int64_t probe_ms_ = 0;
  // The activity cache: one body for one "since".
  std::optional<SystemTime> activity_at_;
  std::string activity_since_;
  std::string activity_;

  // The hook check with its enforce and monitor slots, created on first use (backend_hooks.cpp).
  std::shared_ptr<hookcheck::HookCheck> hookChecks();
  std::mutex hooks_mu_;
  std::shared_ptr<hookcheck::HookCheck> hook_checks_;
};

}  // namespace ambertide::agent
