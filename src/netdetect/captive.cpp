#include "netdetect/captive.h"

#include "config/config.h"

namespace ambertide::netdetect {

using namespace std::chrono_literals;

SystemTime CaptiveState::PausedUntil(int64_t minutes) const {
  if (!Captive || minutes <= 0 || Since == SystemTime{}) return SystemTime{};
  return Since + std::chrono::minutes(minutes);
}

std::optional<std::string> PortalOf(std::string_view probe_url, std::string_view expect,
                                    const ProbeAnswer& answer) {
  if (answer.status == 200 && answer.body.find(expect) != std::string::npos) return std::nullopt;
  if (answer.status >= 300 && answer.status <= 399 && !answer.location.empty()) {
    auto url = config::ParseUrl(answer.location);
    if (url && (url->scheme == "http" || url->scheme == "https") && !url->host.empty())
      return answer.location;
  }
  return std::string(probe_url);
}

CaptiveDetector::CaptiveDetector(Deps deps) : d_(std::move(deps)) {
  if (d_.PollEvery <= 0ns) d_.PollEvery = 10s;
}

void CaptiveDetector::Run(const Ctx& ctx) {
  do {
    Check(ctx, d_.now ? d_.now() : std::chrono::system_clock::now());
  } while (!ctx.WaitFor(d_.PollEvery));
}

CaptiveState CaptiveDetector::Check(const Ctx& ctx, SystemTime now) {
  std::optional<std::string> portal;
  if (!(d_.Reachable && d_.Reachable())) {
    // A probe that gets no answer says nothing about a portal.
    Result<ProbeAnswer> answer = d_.HTTP ? d_.HTTP(ctx, d_.ProbeURL) : Result<ProbeAnswer>(Fail("no client"));
    if (answer) portal = PortalOf(d_.ProbeURL, d_.Expect, *answer);
  }

  bool gone = false;
  bool seen = false;
  CaptiveState out;
  {
    std::lock_guard lock(mu_);
    if (!portal) {
      gone = state_.Captive;
      state_.Since = SystemTime{};
    } else if (!state_.Captive) {
      seen = true;
      state_.Since = now;
    }
    state_.Captive = portal.has_value();
    state_.Portal = portal.value_or("");
    state_.Checked = now;
    out = state_;
  }
  if (gone) d_.Log.Info("captive_portal_gone");
  if (seen) {
    auto url = config::ParseUrl(out.Portal);
    d_.Log.Warn("captive_portal", {{"portal_host", url ? url->host : std::string()}});
  }
  return out;
}

CaptiveState CaptiveDetector::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

}  // namespace ambertide::netdetect
