// Detection feedback: the user tells the platform that a detection on one of their activity events was
// wrong. A report that cannot be right is refused here and never reaches the platform.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "net/http_client.h"

namespace ambertide::feedback {

inline constexpr ErrorId ErrInvalidReport{"feedback: invalid report"};
// Identity of every platform refusal (see Error below).
inline constexpr ErrorId kErrPlatform{"feedback: platform refused"};

inline constexpr std::string_view kFeedbackPath = "/agent/v1/detection-feedback";
inline constexpr size_t kMaxAnswerBytes = 64 << 10;
inline constexpr std::chrono::seconds kHttpTimeout{30};
inline constexpr size_t kMaxApp = 100;      // code points
inline constexpr size_t kMaxComment = 500;  // code points

// A platform answer other than 201: its status and the error body's "code" (empty when unreadable).
struct Error {
  int Status = 0;
  std::string Code;
  // "feedback: platform answered <status> <code>".
  std::string Text() const;
  // The error value: Text(), identified by kErrPlatform.
  ::ambertide::Error ToError() const;
};

struct Report {
  std::string EventID;  // the activity event's identifier, a UUID
  std::string RuleKey;
  std::string App;
  std::string Comment;  // may be empty

  // App and comment trimmed; ErrInvalidReport unless the event identifier is a UUID, the rule key matches
  // ^[a-z0-9][a-z0-9_.-]{0,63}$, the app is non-empty with at most kMaxApp code points and the comment is
  // valid UTF-8 with at most kMaxComment.
  Result<Report> Clean() const;
  // {"app","comment","event_id","rule_key"}: keys in ascending order, "comment" omitted when empty.
  std::string Json() const;
};

// Cleans the report (an invalid one is returned without a request) and POSTs it to
// server + kFeedbackPath with the device key. 201 is success; a transport error is "feedback: <cause>";
// any other status is an Error (also written to *refused).
Status Send(const Ctx& ctx, net::HttpClient& http, std::string_view server, std::string_view key,
            std::string_view eventID, std::string_view ruleKey, std::string_view app,
            std::string_view comment, Error* refused = nullptr);

}  // namespace ambertide::feedback
