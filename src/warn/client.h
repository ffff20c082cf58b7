// The warn client: fetches a warning that the platform holds for the user and posts the user's choice
// (send anyway, send masked, cancel). Input that cannot be right never reaches the platform; a platform
// refusal comes back with its status and code so that the caller can tell the user what happened.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "net/http_client.h"
#include "warn/warning.h"

namespace ambertide::warn {

// An identifier, choice or reason that cannot be sent (the user's input, never the platform's answer).
inline constexpr ErrorId ErrInvalidAnswer{"warn: invalid answer"};
// Identity of every platform refusal (see Error below).
inline constexpr ErrorId kErrPlatform{"warn: platform refused"};

// The refusal codes that the agent passes on to the tray.
inline constexpr std::array<std::string_view, 3> WarnRefusals{"warn_not_found", "warn_not_pending",
                                                              "warn_acknowledge_invalid"};

inline constexpr std::string_view kWarnsPath = "/agent/v1/warns/";
inline constexpr size_t kMaxAnswerBytes = 64 << 10;
inline constexpr std::chrono::seconds kHttpTimeout{30};
inline constexpr size_t kMaxReason = 500;  // code points

// A platform answer other than 200: its status and the error body's "code" (empty when unreadable).
struct Error {
  int Status = 0;
  std::string Code;
  // "warn: platform answered <status> <code>".
  std::string Text() const;
  // The error value: Text(), identified by kErrPlatform.
  ::ambertide::Error ToError() const;
};

// Whether code is one of WarnRefusals.
bool IsWarnRefusal(std::string_view code);

// A UUID in the 8-4-4-4-12 hexadecimal form, either case.
bool ValidID(std::string_view id);

// GET server + "/agent/v1/warns/" + id with the device key. An id that is not a UUID is ErrInvalidAnswer
// without a request; a transport error is returned as "warn: <cause>"; a 200 that does not decode is
// "warn: unreadable answer: <cause>", one about another warning "warn: the answer is about another
// warning"; any other status is an Error (also written to *refused). The warning's app and status are
// cleaned to one plain line, and categories that are not plain keys are dropped.
Result<Warning> Get(const Ctx& ctx, net::HttpClient& http, std::string_view server, std::string_view key,
                    std::string_view id, Error* refused = nullptr);

// POST server + "/agent/v1/warns/" + id + "/ack" with {"choice"[,"reason"]}. The reason is trimmed and
// sent only with "send"; ErrInvalidAnswer without a request unless id is a UUID, choice is "send", "mask"
// or "cancel" and the reason is valid UTF-8 of at most kMaxReason code points.
Result<Answered> Answer(const Ctx& ctx, net::HttpClient& http, std::string_view server, std::string_view key,
                        std::string_view id, std::string_view choice, std::string_view reason,
                        Error* refused = nullptr);

// Reading a 200 answer of Get and of Answer for the warning id (exposed for tests and fuzzing).
Result<Warning> ReadWarning(std::string_view body, std::string_view id);
Result<Answered> ReadAnswered(std::string_view body, std::string_view id);

// The body Answer sends (exposed for tests): {"choice":..} plus "reason" for "send" with a reason.
std::string AnswerBody(std::string_view choice, std::string_view trimmed_reason);

// The error body's "code" of a refusal; empty when the body is not a JSON object with a string "code".
std::string RefusalCode(std::string_view body);

}  // namespace ambertide::warn
