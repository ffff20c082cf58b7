#include "remotediag/uploader.h"

#include "base/ctx.h"
#include "report/outbox.h"

namespace ambertide::remotediag {

bool ValidRequestId(std::string_view id) {
  if (id.size() != 36) return false;
  for (char c : id) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

void Uploader::Handle(const Ctx& ctx, std::string_view request_id) {
  if (!ValidRequestId(request_id)) return;
  std::string id(request_id);
  {
    std::lock_guard lock(mu_);
    if (inflight_.contains(id) || done_.contains(id)) return;
    inflight_.insert(id);
  }
  auto task = [this, ctx, id] {
    bool final = Answer(ctx, id);
    std::lock_guard lock(mu_);
    inflight_.erase(id);
    if (final) done_.insert(id);
  };
  if (p_.Spawn) {
    p_.Spawn(std::move(task));
  } else {
    task();
  }
}

bool Uploader::Answer(const Ctx& ctx, const std::string& id) {
  auto bundle = p_.Build ? p_.Build(ctx) : Result<std::string>(std::unexpected(Error("no bundle builder")));
  if (!bundle) {
    p_.Log.Warn("diagnostics_request_bundle", {{"error", bundle.error()}});
    return false;
  }
  // Without a platform the request cannot be made at all; asking again would not help.
  if (p_.Server.empty() || !p_.Http) {
    p_.Log.Warn("diagnostics_request_upload", {{"error", "no platform to upload to"}});
    return true;
  }
  net::HttpRequest req;
  req.method = "PUT";
  req.url = p_.Server + std::string(kBundlePathPrefix) + id + "/bundle";
  req.headers = {{"Authorization", "Bearer " + p_.Key},
                 {"Content-Type", "application/zip"},
                 {"X-Ambertide-Bundle-SHA256", report::Sha256Hex(*bundle)}};
  size_t bytes = bundle->size();
  req.body = std::move(*bundle);
  req.limit = kMaxAnswerBytes;
  req.timeout = kHttpTimeout;
  Ctx call = Ctx::WithTimeout(ctx, kHttpTimeout);
  auto answer = p_.Http->Do(call, req);
  if (!answer) {
    // The kind of failure, not its text: the text names the request's URL.
    std::string kind = Is(answer.error(), kErrDeadlineExceeded) ? "deadline_exceeded"
                       : Is(answer.error(), kErrCanceled)       ? "canceled"
                                                                : "transport_error";
    p_.Log.Warn("diagnostics_request_upload", {{"error", kind}});
    return false;
  }
  switch (answer->status) {
    case 204:
      p_.Log.Info("diagnostics_request_answered", {{"bytes", bytes}});
      return true;
    case 404:
    case 409:
    case 410:
    case 413:
    case 422:
      p_.Log.Warn("diagnostics_request_refused", {{"status", answer->status}});
      return true;
    default:
      p_.Log.Warn("diagnostics_request_upload", {{"status", answer->status}});
      return false;
  }
}

bool Uploader::Done(std::string_view id) const {
  std::lock_guard lock(mu_);
  return done_.contains(id);
}

}  // namespace ambertide::remotediag
