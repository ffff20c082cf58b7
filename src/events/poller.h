// The events poller: a blocking loop for a thread of its own that long-polls the platform for activity
// events and control events. Activity events of the last 10 minutes that the notification filter lets
// through go into the buffer; a control event wakes the heartbeat at once (OnControl). Failures are retried
// with a back-off from 1 to 60 seconds, and the cursor is dropped after each one.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "base/logger.h"
#include "events/buffer.h"
#include "events/poll_answer.h"
#include "net/http_client.h"

namespace ambertide::events {

// A platform without the event service (404 or 503): polled again with the back-off, without logging.
inline constexpr ErrorId kErrUnavailable{"events: unavailable"};

inline constexpr std::string_view kEventsPath = "/agent/v1/events";
// The most of an answer's body that is read; a longer answer is refused.
inline constexpr size_t kMaxAnswerBytes = 256 << 10;
inline constexpr std::chrono::seconds kHttpTimeout{30};
// How long the platform may hold a poll that carries a cursor.
inline constexpr std::string_view kWaitSeconds = "10";
inline constexpr std::chrono::seconds kFirstBackoff{1};
inline constexpr std::chrono::seconds kMaxBackoff{60};
// A poll that carried a cursor and came back empty sooner than this is followed by a pause this long, so
// that a platform that does not hold polls is not asked in a tight loop.
inline constexpr std::chrono::seconds kEmptyPollPause{1};

class Poller {
 public:
  // Whether events of a kind are stored (the notification filter); empty lets every kind through.
  using AllowFn = std::function<bool(std::string_view kind)>;
  // Called for each control event; must not block (it puts an entry into the heartbeat's wake queue).
  using ControlFn = std::function<void()>;
  // Waits for d or until ctx is cancelled; true when it was cancelled. Replaceable for tests.
  using WaitFn = std::function<bool(const Ctx& ctx, std::chrono::steady_clock::duration d)>;
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

  // server is the platform's base URL (a trailing "/" is dropped); key the device key. http and buffer
  // must outlive the poller.
  Poller(std::string server, std::string key, net::HttpClient& http, Buffer& buffer, AllowFn allow,
         Logger log, ControlFn on_control);

  // Polls until ctx is cancelled. Logs "events_poll" (debug: error) for every failure but
  // kErrUnavailable.
  void Run(const Ctx& ctx);

  // One poll with the cursor (empty: start afresh). Errors: "events: <cause>" when no answer came;
  // "events: answer too large" over kMaxAnswerBytes; "events: unreadable answer: <cause>" for a 200 that
  // does not decode; kErrUnavailable for 404 and 503; "events: platform answered <status>" otherwise.
  Result<PollAnswer> poll(const Ctx& ctx, std::string_view cursor) const;

  // The query of a poll, keys in alphabetical order: "after" and "wait" with a cursor, "control" = "1"
  // when OnControl is set.
  std::string Query(std::string_view cursor) const;

  void SetWaitForTest(WaitFn wait) { wait_ = std::move(wait); }
  void SetClockForTest(SteadyClock clock) { clock_ = std::move(clock); }

 private:
  // Hands the answer's events to the buffer and OnControl.
  void Take(PollAnswer& answer);

  std::string server_;
  std::string key_;
  net::HttpClient& http_;
  Buffer& buffer_;
  AllowFn allow_;
  Logger log_;
  ControlFn on_control_;
  WaitFn wait_;
  SteadyClock clock_;
};

}  // namespace ambertide::events
