// The agent's call to the platform's AI gateway for a hook check (POST <server>/v1/hooks/check with the
// device key), and the cleaning of its answer before it reaches the user's process: labels reduced to plain
// identifiers, the notice to one line of printable text, the policy link to a plain HTTPS URL.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "localapi/records.h"
#include "net/http_client.h"

namespace ambertide::hookcheck {

inline constexpr std::string_view kGatewayPath = "/v1/hooks/check";
// The most of an answer that is accepted; one byte more is read to tell an oversized answer.
inline constexpr size_t kMaxAnswerBytes = 32 << 20;
inline constexpr std::chrono::seconds kGatewayTimeout{20};
inline constexpr size_t kNoticeChars = 1000;

// Gateway refusal codes passed on unchanged; every other 4xx code becomes "refused".
inline constexpr std::array<std::string_view, 6> gatewayRefusals = {
    "device_key_required", "module_disabled", "invalid_api_key", "api_key_revoked", "rate_limited",
    "request_too_large"};

inline constexpr ErrorId kErrUnreachable{"hook check: ai-gateway unreachable"};
inline constexpr ErrorId kErrReading{"hook check: reading the answer"};
inline constexpr ErrorId kErrUnreadable{"hook check: unreadable answer"};

// The gateway's answer on status 200, as sent.
struct GatewayResult {
  std::optional<std::string> output;
  std::vector<std::string> masked;
  std::vector<std::string> blocked;
  std::vector<std::string> alerted;
};
struct GatewayNotice {
  std::string user_message;
  std::string policy_url;
};
struct gatewayHookAnswer {
  std::string mode;
  std::vector<GatewayResult> results;
  std::optional<GatewayNotice> notice;
};

// Decodes a 200 body: one JSON object (keys matched without regard to case, unknown keys skipped); a
// member of the wrong type is an error.
Result<gatewayHookAnswer> decodeGatewayAnswer(std::string_view body);

// The request body: {"app","event","inputs","mode"} in that order.
std::string gatewayRequestBody(std::string_view mode, std::string_view app, std::string_view event,
                               const std::vector<std::string>& inputs);

// One check at the gateway. Refusals come back as localapi::RefusedError (too_large, a code of
// gatewayRefusals, or refused); transport failures as the context's error or kErrUnreachable; other
// statuses as "hook check: HTTP <status>"; a 200 that does not answer the request as kErrUnreadable.
Result<localapi::HookOut> checkAtGateway(const Ctx& ctx, net::HttpClient& http, std::string_view server,
                                         std::string_view key, std::string_view mode, std::string_view app,
                                         std::string_view event, const std::vector<std::string>& inputs);

// The labels that are plain identifiers ([a-z0-9_]{1,64}), in order; "sensitive_data" alone when there
// were labels and none is kept.
std::vector<std::string> keysOnly(const std::vector<std::string>& labels);
// One line of printable text: words split at white space and unprintable characters, joined with single
// blanks, at most limit code points.
std::string plainText(std::string_view text, size_t limit);
// The URL when it is a plain https URL with a host, no user information, at most 500 bytes; else empty.
std::string httpsLink(std::string_view url);
// For logging: a refusal's code, "timeout" for a deadline, else "unavailable".
std::string hookErrorCode(const Error& err);

}  // namespace ambertide::hookcheck
