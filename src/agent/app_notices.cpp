#include "agent/app_notices.h"

#include "platform/host.h"

namespace ambertide::agent {

void AppNotices::OnAppBlocked(const proxy::AppBlocked& app) {
  if (d_.allow && !d_.allow("blocked")) return;
  std::string key = app.AppKey.empty() ? app.App : app.AppKey;
  SystemTime at = now();
  {
    std::lock_guard lock(mu_);
    auto it = blocked_at_.find(key);
    if (it != blocked_at_.end() && at - it->second < kBlockedInterval) return;
    blocked_at_[key] = at;
  }
  events::Event e;
  e.id = "app-blocked:" + key + ":" + FormatRFC3339Nano(at);
  e.occurred_at = at;
  e.app = app.App;
  e.kind = "blocked";
  e.reason = "ai_app_blocked";
  e.alternative = app.Alternative;
  d_.add(std::move(e));
}

void AppNotices::OnTunnel(const std::string& host) {
  if (!d_.tolerated) return;
  auto app = d_.tolerated(host);
  if (!app || (d_.allow && !d_.allow("blocked"))) return;
  SystemTime at = now();
  std::string date = d_.local_date ? d_.local_date(at) : platform::LocalDate(at);
  {
    std::lock_guard lock(mu_);
    auto [it, inserted] = remind_on_.try_emplace(app->Key, date);
    if (!inserted) {
      if (it->second == date) return;
      it->second = date;
    }
  }
  events::Event e;
  e.id = "app-tolerated:" + app->Key + ":" + date;
  e.occurred_at = at;
  e.app = app->Name;
  e.kind = "notice";
  e.reason = "ai_app_tolerated";
  d_.add(std::move(e));
}

}  // namespace ambertide::agent
