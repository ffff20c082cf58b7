// The platform's activity events as devcloud serves them: the long poll the agent's event poller makes,
// and the control calls through which tests publish activity and control events and read what the polls
// asked. Held polls wait in the hub, not on an I/O thread: the router's handler keeps the reply and the
// hub answers it when an event arrives or when the poll's time is up (on a timer thread of its own).
//
//   GET /agent/v1/events?after=<cursor>&wait=<s>&control=1   Bearer device key
//       -> 200 {"events":[..],"cursor":".."}. Without "after" every retained event at once; with it the
//          events published after that cursor, held up to "wait" seconds (at most kMaxHold) until one
//          comes. Control events only with "control" = "1"; events published for another device never.
//          A cursor from before a restart (past the end) starts afresh. Unknown or revoked key: 401
//          "invalid_device_key"; a cursor or wait that is not a number: 400 "bad_request".
//   GET  /control/events   {"cursor","events":[{"device_id","event","position"}],"fault","held",
//                           "last_poll":{"after","control","device_id","query","wait"}|null,"polls"}
//   POST /control/events   {"reset":true, "fault":"unavailable"|..|null, "device_id":"dev-..",
//                           "publish":[{event}..], "control":<n>}
// A published event is any JSON object; "id" (a new UUID) and "occurred_at" (now) are added when absent,
// so events of each kind (masked, blocked, warn, notice, anything else) and malformed ones can be
// published alike. "control": n publishes n control events. "device_id" limits the published events to
// that device. The POST answers like the GET, plus "published": the identifiers in order.
//
//   GET /agent/v1/activity?since=<RFC 3339>   Bearer device key
//       -> 200 today's activity as the tray shows it, summed from the events published for the device at
//          or after "since": {"masked","blocked","files_blocked","covered_apps":[{"name","kind"}],
//          "recent":[{"app","masked":[{"count","label"}],"files_blocked","blocked","occurred_at"}] newest
//          first, "masked_by_detector":[{"label","count"}]}. 400 "bad_request" for a missing or unreadable
//          "since"; 401 "invalid_device_key"; the events fault answers here too.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "devcloud/router.h"
#include "devcloud/state.h"

namespace ambertide::devcloud {

inline constexpr std::string_view kEventsPath = "/agent/v1/events";
inline constexpr std::string_view kActivityPath = "/agent/v1/activity";
inline constexpr std::chrono::seconds kMaxHold{25};
inline constexpr size_t kEventsRetained = 1000;
// The agent reads at most this much of a poll answer; the "oversized" fault exceeds it.
inline constexpr size_t kEventsAnswerLimit = 256 << 10;

// Poll answers broken on purpose: "unavailable" (503), "not_found" (404), "server_error" (500),
// "malformed" (a 200 body that is not JSON), "oversized" (a 200 body over kEventsAnswerLimit).
inline constexpr std::string_view kEventsFaults[] = {"unavailable", "not_found", "server_error", "malformed",
                                                     "oversized"};

// A random UUID in the 8-4-4-4-12 form.
std::string NewUUID();

// The id of the device whose key the request presents as bearer, when it is known and not revoked.
std::optional<std::string> AuthenticatedDeviceId(State& state, const HttpRequest& req);

class EventHub {
 public:
  struct Options {
    bool timer = true;  // false: held polls end only through Expire or Close (tests)
  };

  explicit EventHub(State& state) : EventHub(state, Options{}) {}
  EventHub(State& state, Options opts);
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // The long poll's handler.
  void Poll(const HttpRequest& req, Reply reply);

  // Publishes events (objects; id and occurred_at added when absent) for one device or, with an empty
  // device_id, for all; answers the held polls that now have something. Returns the identifiers.
  std::vector<std::string> Publish(std::vector<boost::json::object> events, const std::string& device_id);

  // Whether an event with that identifier was ever published (detection feedback looks events up).
  bool Known(std::string_view id) const;

  // Answers every held poll whose time is up by `now`.
  void Expire(std::chrono::steady_clock::time_point now);
  // Answers every held poll at once and stops the timer; later polls are answered without holding.
  void Close();

  // The activity summary's handler.
  HttpAnswer Activity(const HttpRequest& req) const;

  std::string ControlJson() const;
  HttpAnswer ControlPost(const HttpRequest& req);

 private:
  struct Entry {
    int64_t position = 0;
    std::string device_id;  // empty: every device
    bool control = false;
    std::string json;
  };
  struct Waiter {
    std::string device_id;
    bool control = false;
    int64_t after = 0;
    std::chrono::steady_clock::time_point deadline;
    Reply reply;
  };
  struct LastPoll {
    std::string query;
    std::string device_id;
    std::string after;
    std::string wait;
    std::string control;
  };

  // Under mu_: the answer for a poll after `after`, or none when there is nothing to give.
  std::optional<HttpAnswer> AnswerLocked(const std::string& device_id, bool control, int64_t after,
                                         bool empty_ok) const;
  std::string ControlJsonLocked() const;
  void TimerLoop();

  State& state_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> log_;
  std::set<std::string, std::less<>> known_;
  int64_t last_ = 0;
  std::vector<Waiter> waiters_;
  std::string fault_;
  int64_t polls_ = 0;
  std::optional<LastPoll> last_poll_;
  bool closed_ = false;
  std::thread timer_;
};

void AddEventRoutes(Router& api, Router& control, EventHub& hub);

}  // namespace ambertide::devcloud
