#include "localapi/front.h"

#include "localapi/protocol.h"
#include "localapi/server.h"
#include "net/io.h"
#include "platform/local_ipc_server.h"

namespace ambertide::localapi {

namespace asio = boost::asio;

namespace {

constexpr ErrorId kErrNoBackend{"localapi: no backend"};

// Stands in while no backend is stored: every operation is unavailable.
class NoBackend final : public Backend {
 public:
  Result<std::string> Activity(const Ctx&, SystemTime) override { return Fail(kErrNoBackend); }
  Result<warn::Answered> AnswerWarn(const Ctx&, const WarnIn&) override { return Fail(kErrNoBackend); }
  Result<std::string> Bundle(const Ctx&) override { return Fail(kErrNoBackend); }
  ambertide::Status CheckUpdate(const Ctx&) override { return Fail(kErrNoBackend); }
  Result<std::string> Diagnostics(const Ctx&) override { return Fail(kErrNoBackend); }
  ambertide::Status EnrollSignIn(const Ctx&, const SignInIn&) override { return Fail(kErrNoBackend); }
  EventsOut Events(int64_t) override { return {}; }
  ambertide::Status Feedback(const Ctx&, const FeedbackIn&) override { return Fail(kErrNoBackend); }
  Result<HookOut> HookCheck(const Ctx&, const HookIn&) override { return Fail(kErrNoBackend); }
  ambertide::Status Pause(const Ctx&, const PauseIn&) override { return Fail(kErrNoBackend); }
  Result<ReportOut> Report(const Ctx&, const ReportIn&) override { return Fail(kErrNoBackend); }
  ambertide::Status Resume(const Ctx&) override { return Fail(kErrNoBackend); }
  ambertide::Status SignInUser(const Ctx&, const SignInIn&) override { return Fail(kErrNoBackend); }
  ambertide::Status SignOutUser(const Ctx&) override { return Fail(kErrNoBackend); }
  localapi::Status Status(const Ctx&) override { return {}; }
  ambertide::Status SyncPolicy(const Ctx&) override { return Fail(kErrNoBackend); }
  ambertide::Status TrustCA(const Ctx&) override { return Fail(kErrNoBackend); }
  Result<warn::Warning> Warn(const Ctx&, const WarnIn&) override { return Fail(kErrNoBackend); }
};

asio::awaitable<void> CloseWhenDone(Ctx ctx, std::shared_ptr<platform::IpcListener> ln) {
  co_await net::WaitDone(ctx);
  ln->Close();
}

asio::awaitable<void> ServeFront(Server server, std::shared_ptr<platform::IpcListener> ln) {
  co_await server.Serve(std::move(ln));
}

}  // namespace

std::shared_ptr<Backend> localAPI::Current() const {
  static const std::shared_ptr<Backend> none = std::make_shared<NoBackend>();
  auto b = backend_.load();
  return b ? b : none;
}

void localAPI::listen(const Ctx& ctx, asio::any_io_executor ex, const Logger& log) {
  if (listening_.exchange(true)) return;
  std::string name = PipeName();
  auto ln = Listen(ex, name, log);
  if (!ln) {
    log.Error("local_api_listen", {{"address", name}, {"error", ln.error()}});
    return;
  }
  log.Info("local_api_listening", {{"address", name}});
  std::shared_ptr<platform::IpcListener> shared = *ln;
  net::Spawn(ex, CloseWhenDone(ctx, shared));
  net::Spawn(ex, ServeFront(Server(shared_from_this(), log), shared));
}

Result<std::string> localAPI::Activity(const Ctx& ctx, SystemTime since) {
  return Current()->Activity(ctx, since);
}
Result<warn::Answered> localAPI::AnswerWarn(const Ctx& ctx, const WarnIn& in) {
  return Current()->AnswerWarn(ctx, in);
}
Result<std::string> localAPI::Bundle(const Ctx& ctx) { return Current()->Bundle(ctx); }
ambertide::Status localAPI::CheckUpdate(const Ctx& ctx) { return Current()->CheckUpdate(ctx); }
Result<std::string> localAPI::Diagnostics(const Ctx& ctx) { return Current()->Diagnostics(ctx); }
ambertide::Status localAPI::EnrollSignIn(const Ctx& ctx, const SignInIn& in) {
  return Current()->EnrollSignIn(ctx, in);
}
EventsOut localAPI::Events(int64_t after) { return Current()->Events(after); }
ambertide::Status localAPI::Feedback(const Ctx& ctx, const FeedbackIn& in) {
  return Current()->Feedback(ctx, in);
}
Result<HookOut> localAPI::HookCheck(const Ctx& ctx, const HookIn& in) {
  return Current()->HookCheck(ctx, in);
}
ambertide::Status localAPI::Pause(const Ctx& ctx, const PauseIn& in) { return Current()->Pause(ctx, in); }
Result<ReportOut> localAPI::Report(const Ctx& ctx, const ReportIn& in) { return Current()->Report(ctx, in); }
ambertide::Status localAPI::Resume(const Ctx& ctx) { return Current()->Resume(ctx); }
ambertide::Status localAPI::SignInUser(const Ctx& ctx, const SignInIn& in) {
  return Current()->SignInUser(ctx, in);
}
ambertide::Status localAPI::SignOutUser(const Ctx& ctx) { return Current()->SignOutUser(ctx); }
localapi::Status localAPI::Status(const Ctx& ctx) { return Current()->Status(ctx); }
ambertide::Status localAPI::SyncPolicy(const Ctx& ctx) { return Current()->SyncPolicy(ctx); }
ambertide::Status localAPI::TrustCA(const Ctx& ctx) { return Current()->TrustCA(ctx); }
Result<warn::Warning> localAPI::Warn(const Ctx& ctx, const WarnIn& in) { return Current()->Warn(ctx, in); }

void startLocalAPI(const Ctx& ctx, localAPI& front, std::shared_ptr<Backend> agentBackend,
                   asio::any_io_executor ex, const Logger& log) {
  front.Store(std::move(agentBackend));
  front.listen(ctx, std::move(ex), log);
}

}  // namespace ambertide::localapi
