// The event kinds and reasons the agent tells apart, and the activity events the agent produces itself:
// an AI app blocked by the organization, a tolerated AI app opened, and traffic refused before setup or
// before a user signed in. The steering proxy's app notices and the gates build their events here and
// add them to their backend's buffer.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/time.h"
#include "events/event.h"

namespace ambertide::events {

inline constexpr std::string_view kKindControl = "control";  // never stored; wakes the heartbeat
inline constexpr std::string_view kKindMasked = "masked";
inline constexpr std::string_view kKindWarn = "warn";
inline constexpr std::string_view kKindBlocked = "blocked";
inline constexpr std::string_view kKindNotice = "notice";

inline constexpr std::string_view kReasonAppBlocked = "ai_app_blocked";
inline constexpr std::string_view kReasonAppTolerated = "ai_app_tolerated";
inline constexpr std::string_view kReasonSignInRequired = "sign_in_required";

// The forward proxy refused an AI app: id "app-blocked:" + key + ":" + now (RFC 3339, UTC, up to nine
// fractional digits), where key is app_key or, when that is empty, the app's name; kind "blocked", reason
// "ai_app_blocked", with the organization's alternative.
Event AppBlockedEvent(std::string_view app_key, std::string_view app, std::string_view alternative,
                      SystemTime now);

// A tolerated AI app was opened: id "app-tolerated:" + app key + ":" + the local date ("2025-03-07"), so
// that one such event per app and day is stored; kind "notice", reason "ai_app_tolerated".
Event AppToleratedEvent(std::string_view app_key, std::string_view app,
                        std::chrono::year_month_day local_date, SystemTime now);

// Traffic to host refused before the device was set up: id "setup:" + host + ":" + now; kind "blocked",
// reason "sign_in_required", app = host.
Event SetupRefusalEvent(std::string_view host, SystemTime now);

// Traffic to host refused until a user signs in: id "signin:" + host + ":" + now; otherwise like the setup
// refusal. Every refusal has its own identifier, so each one is stored.
Event SignInRefusalEvent(std::string_view host, SystemTime now);

// "2025-03-07": year, month and day with four, two and two digits.
std::string FormatDate(std::chrono::year_month_day date);

}  // namespace ambertide::events
