// Setup mode: the agent installed without enrollment. Its backend answers the local API with the setup
// status (so the tray can offer sign-in), enrolls through a user's sign-in when the tray passes an access
// token, and records the strict gate's refusals; awaitEnrollment enrolls by itself from the managed
// enrollment token, with back-off, until "agent.json" exists or the agent stops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "base/ctx.h"
#include "base/logger.h"
#include "base/time.h"
#include "enroll/managed_enroll.h"
#include "events/buffer.h"
#include "localapi/backend.h"
#include "managed/managed.h"
#include "net/http_client.h"

namespace ambertide::agent {

class SetupBackend : public localapi::Backend {
 public:
  struct Deps {
    std::filesystem::path dir;
    std::function<managed::Settings()> settings;  // reads the managed settings
    std::shared_ptr<net::HttpClient> http;        // 30-second time-out
    Logger log;
    enroll::TrustFn trust;
    std::function<SystemTime()> now;  // empty: the system clock
    // Whether the strict gate blocks AI traffic; empty: never.
    std::function<bool()> blocked;
    // Receives every settings read (the strict enforcement state).
    std::function<void(const managed::Settings&)> on_settings;
    // Removes the enrollment token from the installer's managed settings once it was used.
    std::function<ambertide::Status()> clear_token;
    // How long awaitEnrollment waits between passes.
    std::chrono::nanoseconds pass_interval = std::chrono::seconds(60);
  };
  static constexpr std::chrono::seconds kSettingsCache{30};
  static constexpr std::chrono::seconds kSignInDeadline{20};

  explicit SetupBackend(Deps deps);

  // The cached managed settings, read again when older than 30 seconds.
  managed::Settings current();
  // The strict gate's refusal recorder.
  void refusedBeforeSetup(const std::string& host);
  // Serialises enrollments, so that a sign-in and a token enrollment never write over each other.
  std::mutex& enrolling() { return enrolling_; }
  // Waits up to d for a sign-in enrollment; true when one happened.
  bool WaitEnrolled(const Ctx& ctx, std::chrono::nanoseconds d);
  const Deps& deps() const { return d_; }
  SystemTime now() const { return d_.now ? d_.now() : std::chrono::system_clock::now(); }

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

 private:
  Deps d_;
  SystemTime started_;
  events::Buffer events_;
  std::mutex enrolling_;

  std::mutex mu_;  // the cached settings
  std::optional<SystemTime> read_at_;
  managed::Settings ms_;

  std::mutex signal_mu_;
  std::condition_variable signal_;
  bool enrolled_ = false;
};

// Waits for enrollment: true once "agent.json" exists, false when ctx ends first. Token attempts back off
// 1, 2, 4, ... 60 minutes; a token of a retired enrollment is never presented again.
bool awaitEnrollment(const Ctx& ctx, SetupBackend& backend, const Logger& log);

// "1m0s", "1h0m0s": the retry delay as the log writes it.
std::string FormatDelay(std::chrono::seconds d);

}  // namespace ambertide::agent
