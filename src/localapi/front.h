// The swappable front of the local API: the Backend that the server is given. It forwards each call to the
// backend stored in it when the call arrives: the setup backend before enrollment, the agent backend after
// (stored once, atomically; a call that has started keeps the backend it loaded). It also starts the
// server, once per process.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "base/ctx.h"
#include "base/logger.h"
#include "localapi/backend.h"

namespace ambertide::localapi {

class localAPI final : public Backend, public std::enable_shared_from_this<localAPI> {
 public:
  // Create with std::make_shared: the server holds the front.
  explicit localAPI(std::shared_ptr<Backend> initial = nullptr) : backend_(std::move(initial)) {}

  void Store(std::shared_ptr<Backend> b) { backend_.store(std::move(b)); }
  std::shared_ptr<Backend> Load() const { return backend_.load(); }

  // Starts the local API once per process; later calls return at once. Listens on PipeName(); a failure
  // is logged as "local_api_listen" (error, with address and error) and the agent runs on without a local
  // API. Otherwise logs "local_api_listening" (info, with address), serves with this front as the backend
  // on ex (the io_context's executor), and closes the listener when ctx ends.
  void listen(const Ctx& ctx, boost::asio::any_io_executor ex, const Logger& log);

  Result<std::string> Activity(const Ctx& ctx, SystemTime since) override;
  Result<warn::Answered> AnswerWarn(const Ctx& ctx, const WarnIn& in) override;
  Result<std::string> Bundle(const Ctx& ctx) override;
  ambertide::Status CheckUpdate(const Ctx& ctx) override;
  Result<std::string> Diagnostics(const Ctx& ctx) override;
  ambertide::Status EnrollSignIn(const Ctx& ctx, const SignInIn& in) override;
  EventsOut Events(int64_t after) override;
  ambertide::Status Feedback(const Ctx& ctx, const FeedbackIn& in) override;
  Result<HookOut> HookCheck(const Ctx& ctx, const HookIn& in) override;
  ambertide::Status Pause(const Ctx& ctx, const PauseIn& in) override;
  Result<ReportOut> Report(const Ctx& ctx, const ReportIn& in) override;
  ambertide::Status Resume(const Ctx& ctx) override;
  ambertide::Status SignInUser(const Ctx& ctx, const SignInIn& in) override;
  ambertide::Status SignOutUser(const Ctx& ctx) override;
  localapi::Status Status(const Ctx& ctx) override;
  ambertide::Status SyncPolicy(const Ctx& ctx) override;
  ambertide::Status TrustCA(const Ctx& ctx) override;
  Result<warn::Warning> Warn(const Ctx& ctx, const WarnIn& in) override;

 private:
  // The stored backend, or one that answers every call as unavailable while none is stored.
  std::shared_ptr<Backend> Current() const;

  std::atomic<std::shared_ptr<Backend>> backend_;
  std::atomic<bool> listening_{false};
};

// Switches the front to the agent backend and starts listening (which does nothing when setup mode
// already did: connected clients are not disturbed and the next request reaches the agent backend).
// The agent's own background tasks of the local API (the report outbox, the event poller) are the run
// loop's to start.
void startLocalAPI(const Ctx& ctx, localAPI& front, std::shared_ptr<Backend> agentBackend,
                   boost::asio::any_io_executor ex, const Logger& log);

}  // namespace ambertide::localapi
