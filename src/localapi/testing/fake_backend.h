// A Backend for tests of the local API server and its clients: records every call with its arguments,
// answers from fields the test sets, and can hold a call until the test releases it.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "localapi/backend.h"

namespace ambertide::localapi::testing {

class FakeBackend : public Backend {
 public:
  // What the next calls answer. fail is returned by every operation that can fail.
  localapi::Status status;
  std::optional<Error> fail;
  std::string activity = R"({"items": [1, 2]})";
  std::string diagnostics = R"({"os":"linux"})";
  std::string bundle = "PK\x03\x04zip";
  EventsOut events;
  HookOut hook_out{.mode = "enforce", .results = {HookResult{.output = std::nullopt}}};
  ReportOut report_out{.reference = "R-1", .queued = false};
  warn::Warning warning{.warn_id = "a", .app = "chat", .status = "pending"};
  warn::Answered answered{.warn_id = "a", .status = "sent"};
  // Runs inside every HookCheck (for example to hold it); may block.
  std::function<void()> on_hook;
  // Runs inside every Status call.
  std::function<void()> on_status;

  // The operations called, in order ("Status" for each status taken).
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  int64_t last_after() const {
    std::lock_guard lock(mu_);
    return last_after_;
  }
  SystemTime last_since() const {
    std::lock_guard lock(mu_);
    return last_since_;
  }
  std::optional<HookIn> last_hook() const {
    std::lock_guard lock(mu_);
    return last_hook_;
  }
  std::optional<Ctx> last_ctx() const {
    std::lock_guard lock(mu_);
    return last_ctx_;
  }
  // How many HookCheck calls are running now.
  int hooks_running() const {
    std::lock_guard lock(mu_);
    return hooks_running_;
  }
  // Waits until n HookCheck calls run at once (or a few seconds pass); answers whether they do.
  bool WaitHooksRunning(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return hooks_running_ >= n; });
  }

  Result<std::string> Activity(const Ctx& ctx, SystemTime since) override {
    Record("Activity", ctx);
    std::lock_guard lock(mu_);
    last_since_ = since;
    if (fail) return std::unexpected(*fail);
    return activity;
  }
  Result<warn::Answered> AnswerWarn(const Ctx& ctx, const WarnIn&) override {
    Record("AnswerWarn", ctx);
    if (fail) return std::unexpected(*fail);
    return answered;
  }
  Result<std::string> Bundle(const Ctx& ctx) override {
    Record("Bundle", ctx);
    if (fail) return std::unexpected(*fail);
    return bundle;
  }
  ambertide::Status CheckUpdate(const Ctx& ctx) override { return Plain("CheckUpdate", ctx); }
  Result<std::string> Diagnostics(const Ctx& ctx) override {
    Record("Diagnostics", ctx);
    if (fail) return std::unexpected(*fail);
    return diagnostics;
  }
  ambertide::Status EnrollSignIn(const Ctx& ctx, const SignInIn&) override {
    return Plain("EnrollSignIn", ctx);
  }
  EventsOut Events(int64_t after) override {
    Record("Events", std::nullopt);
    std::lock_guard lock(mu_);
    last_after_ = after;
    return events;
  }
  ambertide::Status Feedback(const Ctx& ctx, const FeedbackIn&) override { return Plain("Feedback", ctx); }
  Result<HookOut> HookCheck(const Ctx& ctx, const HookIn& in) override {
    Record("HookCheck", ctx);
    {
      std::lock_guard lock(mu_);
      last_hook_ = in;
      ++hooks_running_;
    }
    cv_.notify_all();
    if (on_hook) on_hook();
    std::lock_guard lock(mu_);
    --hooks_running_;
    if (fail) return std::unexpected(*fail);
    return hook_out;
  }
  ambertide::Status Pause(const Ctx& ctx, const PauseIn&) override { return Plain("Pause", ctx); }
  Result<ReportOut> Report(const Ctx& ctx, const ReportIn&) override {
    Record("Report", ctx);
    if (fail) return std::unexpected(*fail);
    return report_out;
  }
  ambertide::Status Resume(const Ctx& ctx) override { return Plain("Resume", ctx); }
  ambertide::Status SignInUser(const Ctx& ctx, const SignInIn&) override { return Plain("SignInUser", ctx); }
  ambertide::Status SignOutUser(const Ctx& ctx) override { return Plain("SignOutUser", ctx); }
  localapi::Status Status(const Ctx& ctx) override {
    Record("Status", ctx);
    if (on_status) on_status();
    return status;
  }
  ambertide::Status SyncPolicy(const Ctx& ctx) override { return Plain("SyncPolicy", ctx); }
  ambertide::Status TrustCA(const Ctx& ctx) override { return Plain("TrustCA", ctx); }
  Result<warn::Warning> Warn(const Ctx& ctx, const WarnIn&) override {
    Record("Warn", ctx);
    if (fail) return std::unexpected(*fail);
    return warning;
  }

 private:
  void Record(std::string op, std::optional<Ctx> ctx) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(op));
    if (ctx) last_ctx_ = *ctx;
  }
  ambertide::Status Plain(std::string op, const Ctx& ctx) {
    Record(std::move(op), ctx);
    if (fail) return std::unexpected(*fail);
    return Ok();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  int64_t last_after_ = 0;
  SystemTime last_since_{};
  std::optional<HookIn> last_hook_;
  std::optional<Ctx> last_ctx_;
  int hooks_running_ = 0;
};

}  // namespace ambertide::localapi::testing
