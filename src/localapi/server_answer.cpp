// The answering half of the server: parsing a request line, the operation table, the rate limit and the
// mapping of backend outcomes to answers. No I/O here; it runs on the blocking pool.
#include <exception>

#include "base/base64.h"
#include "base/json_writer.h"
#include "localapi/protocol.h"
#include "localapi/records_json.h"
#include "localapi/server_impl.h"
#include "warn/warning_json.h"

namespace ambertide::localapi {

namespace {

// How much of a client's operation name a log line carries.
constexpr size_t kLoggedOpBytes = 64;

Response Refused(std::string_view code) {
  return Response{.ok = false, .error = std::string(code), .data = {}};
}

Result<std::string> ThenStatus(Backend& b, const Ctx& ctx, const ambertide::Status& st) {
  if (!st) return std::unexpected(st.error());
  return EncodeStatus(b.Status(ctx));
}

template <class T>
Result<std::string> Written(const Result<T>& r, void (*write)(json::Writer&, const T&)) {
  if (!r) return std::unexpected(r.error());
  json::Writer w;
  write(w, *r);
  return w.Take();
}

Result<std::string> Compacted(const Result<std::string>& raw) {
  if (!raw) return std::unexpected(raw.error());
  auto c = CompactJSON(*raw);
  if (!c) return std::unexpected(c.error().Wrap("localapi: encode answer"));
  return c;
}

// Calls the backend for a validated request; the result is the encoded data of the answer.
Result<std::string> Dispatch(Backend& b, const Ctx& ctx, const Request& req) {
  const std::string_view op = req.op;
  if (op == "status") return EncodeStatus(b.Status(ctx));
  if (op == "activity") return Compacted(b.Activity(ctx, *ParseRFC3339(req.since)));
  if (op == "events") return EncodeEventsOut(b.Events(req.after.value_or(-1)));
  if (op == "sync_policy") return ThenStatus(b, ctx, b.SyncPolicy(ctx));
  if (op == "check_update") return ThenStatus(b, ctx, b.CheckUpdate(ctx));
  if (op == "diagnostics") return Compacted(b.Diagnostics(ctx));
  if (op == "bundle") {
    auto bytes = b.Bundle(ctx);
    if (!bytes) return std::unexpected(bytes.error());
    return json::QuoteString(Base64Encode(*bytes));
  }
  if (op == "sign_in_user") return ThenStatus(b, ctx, b.SignInUser(ctx, *req.sign_in));
  if (op == "sign_out_user") return ThenStatus(b, ctx, b.SignOutUser(ctx));
  if (op == "enroll_sign_in") return ThenStatus(b, ctx, b.EnrollSignIn(ctx, *req.sign_in));
  if (op == "trust_ca") return ThenStatus(b, ctx, b.TrustCA(ctx));
  if (op == "pause") return ThenStatus(b, ctx, b.Pause(ctx, *req.pause));
  if (op == "resume") return ThenStatus(b, ctx, b.Resume(ctx));
  if (op == "warn") return Written(b.Warn(ctx, *req.warn), warn::WriteWarning);
  if (op == "warn_answer") return Written(b.AnswerWarn(ctx, *req.warn), warn::WriteAnswered);
  if (op == "feedback") {
    if (auto st = b.Feedback(ctx, *req.feedback); !st) return std::unexpected(st.error());
    return std::string("{}");
  }
  if (op == "hook_check") return Written(b.HookCheck(ctx, *req.hook), WriteHookOut);
  if (op == "report") return Written(b.Report(ctx, *req.report), WriteReportOut);
  return Fail("localapi: no backend call for " + std::string(op));
}

}  // namespace

Server::Server(std::shared_ptr<Backend> backend, Logger log, ServerOptions opts)
    : impl_(std::make_shared<Impl>(std::move(backend), std::move(log), opts)) {}

void Server::SetClock(Clock now) {
  std::lock_guard lock(impl_->mu);
  impl_->now = std::move(now);
}

size_t Server::Active() const { return impl_->active.load(); }

bool Server::allow(std::string_view op) { return impl_->Allow(op); }
Response Server::answer(const Ctx& ctx, const Request& req) { return impl_->Answer(ctx, req); }
Response Server::Respond(const Ctx& ctx, std::string_view line, const Peer& peer) {
  return impl_->Respond(ctx, line, peer);
}

bool Server::Impl::Allow(std::string_view op) {
  auto window = RateWindow(op);
  std::lock_guard lock(mu);
  auto t = Now();
  auto it = last.find(op);
  if (it != last.end()) {
    if (t - it->second < window) return false;
    it->second = t;
    return true;
  }
  last.emplace(std::string(op), t);
  return true;
}

Response Server::Impl::Answer(const Ctx& ctx, const Request& req) {
  if (!ValidRequest(req)) return Refused(kBadRequest);
  if (RateWindow(req.op) > std::chrono::seconds::zero() && !Allow(req.op)) return Refused(kRateLimited);
  Result<std::string> data;
  // A backend that throws is a bug; it must not end the process from a pool thread.
  try {
    data = Dispatch(*backend, ctx, req);
  } catch (const std::exception& e) {
    data = Fail(std::string("localapi: backend failed: ") + e.what());
  } catch (...) {
    data = Fail("localapi: backend failed");
  }
  if (!data) return Refused(CodeFor(data.error()));
  return Response{.ok = true, .error = {}, .data = std::move(*data)};
}

Response Server::Impl::Respond(const Ctx& ctx, std::string_view line, const Peer& peer) {
  size_t size = !line.empty() && line.back() == '\n' ? line.size() - 1 : line.size();
  Response r;
  std::string op;
  auto req = ParseRequest(line);
  if (!req) {
    r = Refused(kBadRequest);
  } else {
    op = req->op;
    r = size > kMaxRequest && req->op != "hook_check" ? Refused(kBadRequest) : Answer(ctx, *req);
  }
  if (!r.ok) {
    if (op.size() > kLoggedOpBytes) op.resize(kLoggedOpBytes);
    log.Debug("local_api_refused", {{"op", op}, {"error", r.error}, {"uid", peer.uid}, {"pid", peer.pid}});
  }
  return r;
}

}  // namespace ambertide::localapi
