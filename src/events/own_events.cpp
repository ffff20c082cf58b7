#include "events/own_events.h"

#include <cstdio>

namespace ambertide::events {

namespace {

Event Refusal(std::string_view prefix, std::string_view host, SystemTime now) {
  Event e;
  e.id = std::string(prefix) + std::string(host) + ":" + FormatRFC3339Nano(now);
  e.occurred_at = now;
  e.app = std::string(host);
  e.kind = std::string(kKindBlocked);
  e.reason = std::string(kReasonSignInRequired);
  return e;
}

}  // namespace

std::string FormatDate(std::chrono::year_month_day date) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return buf;
}

Event AppBlockedEvent(std::string_view app_key, std::string_view app, std::string_view alternative,
                      SystemTime now) {
  std::string_view key = app_key.empty() ? app : app_key;
  Event e;
  e.id = "app-blocked:" + std::string(key) + ":" + FormatRFC3339Nano(now);
  e.occurred_at = now;
  e.app = std::string(app);
  e.kind = std::string(kKindBlocked);
  e.reason = std::string(kReasonAppBlocked);
  e.alternative = std::string(alternative);
  return e;
}

Event AppToleratedEvent(std::string_view app_key, std::string_view app,
                        std::chrono::year_month_day local_date, SystemTime now) {
  Event e;
  e.id = "app-tolerated:" + std::string(app_key) + ":" + FormatDate(local_date);
  e.occurred_at = now;
  e.app = std::string(app);
  e.kind = std::string(kKindNotice);
  e.reason = std::string(kReasonAppTolerated);
  return e;
}

Event SetupRefusalEvent(std::string_view host, SystemTime now) { return Refusal("setup:", host, now); }

Event SignInRefusalEvent(std::string_view host, SystemTime now) { return Refusal("signin:", host, now); }

}  // namespace ambertide::events
