// The agent's own activity events about AI apps: an app the forward proxy blocked (at most one notice per
// app a minute) and a tolerated app opened (at most one reminder per app and local day). The steering proxy
// reports both; the events join the activity buffer that the tray reads.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/time.h"
#include "events/event.h"
#include "policy/policy.h"
#include "proxy/decide.h"

namespace ambertide::agent {

class AppNotices {
 public:
  struct Deps {
    std::function<void(events::Event)> add;  // into the activity buffer
    std::function<std::optional<policy::ToleratedApp>(std::string_view host)> tolerated;
    std::function<bool(std::string_view kind)> allow;  // the notification permission
    std::function<SystemTime()> now;                   // empty: the system clock
    // The local calendar date of a time as "YYYY-MM-DD"; empty: the machine's time zone.
    std::function<std::string(SystemTime)> local_date;
  };
  static constexpr std::chrono::seconds kBlockedInterval{60};

  explicit AppNotices(Deps deps) : d_(std::move(deps)) {}

  void OnAppBlocked(const proxy::AppBlocked& app);
  void OnTunnel(const std::string& host);

 private:
  SystemTime now() const { return d_.now ? d_.now() : std::chrono::system_clock::now(); }

  Deps d_;
  std::mutex mu_;
  std::map<std::string, SystemTime> blocked_at_;
  std::map<std::string, std::string> remind_on_;
};

}  // namespace ambertide::agent
