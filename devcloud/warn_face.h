// Warnings and detection feedback as devcloud serves them: the platform holds a message that needs the
// user's confirmation as a warning, which the agent fetches and acknowledges; and it takes the user's word
// that a detection was wrong. Tests create warnings, make the calls refuse, and read what was received
// through the control API.
//
//   GET  /agent/v1/warns/<id>       Bearer device key -> 200 {"warn_id","app","categories","status",
//                                   "expires_at","allow_mask","justification_required"}; unknown (or held for
//                                   another device): 404 "warn_not_found"
//   POST /agent/v1/warns/<id>/ack   {"choice","reason"} -> 200 {"warn_id","status","expires_at"} with the
//                                   status "sent", "masked" or "cancelled"; unknown 404 "warn_not_found";
//                                   answered or expired 409 "warn_not_pending"; another choice, "mask"
//                                   without allow_mask, "send" without a reason of 10 characters when one
//                                   is required, or a reason over 500 characters 422
//                                   "warn_acknowledge_invalid"
//   POST /agent/v1/detection-feedback  {"app","comment"?,"event_id","rule_key"} -> 201 {}; an event that
//                                   was never published (nor declared known) 404 "detection_not_found"; a
//                                   body without those strings 400 "bad_request"
// Both answer 401 "invalid_device_key" for an unknown or revoked key, and a set refusal replaces every
// answer (after the key check).
//
//   GET/POST /control/warns     {"reset":true, "create":[{"warn_id"?,"app","categories","status"?,
//                                "expires_in_seconds"?|"expires_at"?,"allow_mask"?,"justification_required"?,
//                                "device_id"?,"event"?}], "remove":[id],
//                                "refuse":{"status","code","title"}|null}
//     A created warning is "pending", expires in 600 s, offers masking and needs no reason unless told;
//     "event": true also publishes a "warn" activity event for it. The POST answer adds "created": the ids.
//   GET/POST /control/feedback  {"reset":true, "known":[event id], "refuse":{..}|null}
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/time.h"
#include "devcloud/events_face.h"
#include "devcloud/router.h"
#include "devcloud/state.h"

namespace ambertide::devcloud {

inline constexpr std::string_view kWarnsPrefix = "/agent/v1/warns/";
inline constexpr std::string_view kFeedbackPath = "/agent/v1/detection-feedback";

class WarnDesk {
 public:
  using Clock = std::function<SystemTime()>;

  // hub receives the "warn" events of warnings created with "event"; now defaults to the system clock.
  WarnDesk(State& state, EventHub& hub, Clock now = {});

  HttpAnswer Get(const HttpRequest& req);
  HttpAnswer Ack(const HttpRequest& req);
  std::string ControlJson() const;
  HttpAnswer ControlPost(const HttpRequest& req);

 private:
  struct AckRecord {
    std::string at;
    std::string body;  // as received
    int status = 0;    // what was answered
    std::string code;  // the refusal's code, empty for 200
  };
  struct Held {
    std::string warn_id;
    std::string app;
    std::vector<std::string> categories;
    std::string status = "pending";
    SystemTime expires_at{};
    bool allow_mask = true;
    bool justification_required = false;
    std::string device_id;  // empty: any device may fetch it
    int64_t fetches = 0;
    std::vector<AckRecord> acks;
  };

  SystemTime Now() const { return now_ ? now_() : std::chrono::system_clock::now(); }
  // The status as served: a pending warning past its expiry is "expired".
  std::string ServedStatus(const Held& w) const;
  std::string ControlJsonLocked() const;

  State& state_;
  EventHub& hub_;
  Clock now_;
  mutable std::mutex mu_;
  std::map<std::string, Held, std::less<>> warnings_;  // by lower-case id
  std::optional<PlatformRefusal> refuse_;
};

class FeedbackDesk {
 public:
  FeedbackDesk(State& state, const EventHub& hub);

  HttpAnswer Receive(const HttpRequest& req);
  std::string ControlJson() const;
  HttpAnswer ControlPost(const HttpRequest& req);

 private:
  struct Received {
    std::string at;
    std::string device_id;
    std::string body;  // as received
    int status = 0;    // what was answered
  };

  State& state_;
  const EventHub& hub_;
  mutable std::mutex mu_;
  std::vector<Received> received_;
  std::set<std::string, std::less<>> known_;
  std::optional<PlatformRefusal> refuse_;
};

void AddWarnRoutes(Router& api, Router& control, WarnDesk& desk);
void AddFeedbackRoutes(Router& api, Router& control, FeedbackDesk& desk);

}  // namespace ambertide::devcloud
