// Answers the platform's diagnostics requests: a request identifier arrives in a heartbeat answer, a
// bundle is built and uploaded to the platform once per identifier. A failed build or a passing upload
// failure is tried again when a later heartbeat carries the same identifier; identifiers are remembered
// in memory only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "base/logger.h"
#include "net/http_client.h"

namespace ambertide::remotediag {

inline constexpr std::string_view kBundlePathPrefix = "/agent/v1/diagnostics/";
inline constexpr std::chrono::seconds kHttpTimeout{120};
inline constexpr size_t kMaxAnswerBytes = 64 << 10;

// 36 characters of hexadecimal digits and "-".
bool ValidRequestId(std::string_view id);

class Uploader {
 public:
  using BuildFn = std::function<Result<std::string>(const Ctx&)>;
  // Starts a task on a thread the run loop owns (it joins it before returning); none runs it inline.
  using SpawnFn = std::function<void(std::function<void()>)>;

  struct Params {
    std::string Server;  // platform base URL without trailing "/"
    std::string Key;     // device key
    std::shared_ptr<net::HttpClient> Http;
    BuildFn Build;  // the agent backend's Bundle
    Logger Log;
    SpawnFn Spawn;
  };

  explicit Uploader(Params p) : p_(std::move(p)) {}

  // Answers the request once: ignored when the identifier is malformed, being answered, or answered.
  void Handle(const Ctx& ctx, std::string_view request_id);

  // One attempt; true when the outcome is final. Logs "diagnostics_request_bundle" (warning: error),
  // "diagnostics_request_upload" (warning: error or status), "diagnostics_request_answered" (info: bytes),
  // "diagnostics_request_refused" (warning: status).
  bool Answer(const Ctx& ctx, const std::string& id);

  bool Done(std::string_view id) const;

 private:
  Params p_;
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> inflight_;
  std::set<std::string, std::less<>> done_;
};

}  // namespace ambertide::remotediag
