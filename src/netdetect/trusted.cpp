#include "netdetect/trusted.h"

#include "netdetect/ip_prefix.h"
#include "platform/interface_addrs.h"

namespace ambertide::netdetect {

using namespace std::chrono_literals;

TrustedDetector::TrustedDetector(Deps deps) : d_(std::move(deps)) {
  if (d_.PollEvery <= 0ns) d_.PollEvery = 10s;
  if (d_.ReverifyEvery <= 0ns) d_.ReverifyEvery = 60s;
}

SystemTime TrustedDetector::Now() const { return d_.now ? d_.now() : std::chrono::system_clock::now(); }

void TrustedDetector::Run(const Ctx& ctx) {
  do {
    Check(ctx);
  } while (!ctx.WaitFor(d_.PollEvery));
}

TrustedState TrustedDetector::Check(const Ctx& ctx) {
  std::vector<std::string> nets = d_.Networks ? d_.Networks() : std::vector<std::string>{};
  std::vector<IpPrefix> prefixes;
  for (const auto& n : nets) {
    if (auto p = ParsePrefix(n)) prefixes.push_back(*p);
  }

  std::vector<std::string> addrs;
  TrustedState verdict;
  bool decided = false;
  if (prefixes.empty()) {
    verdict.Detail = "off";
    decided = true;
  } else {
    auto listed = d_.Addrs ? d_.Addrs() : platform::InterfaceAddresses();
    if (!listed) {
      d_.Log.Warn("trusted_network_addrs", {{"error", listed.error()}});
      verdict.Detail = "not_matched";
      decided = true;
    } else {
      addrs = std::move(*listed);
      std::vector<IpAddr> parsed;
      for (const auto& a : addrs) {
        if (auto ip = ParseIp(a); ip && !ip->Local()) parsed.push_back(*ip);
      }
      const IpPrefix* match = nullptr;
      for (const auto& p : prefixes) {
        for (const auto& a : parsed) {
          if (p.Contains(a)) {
            match = &p;
            break;
          }
        }
        if (match) break;
      }
      if (!match) {
        verdict.Detail = "not_matched";
        decided = true;
      } else {
        verdict.Network = match->String();
        if (d_.HasCA && !d_.HasCA()) {
          verdict.Detail = "no_ca";
          decided = true;
        }
      }
    }
  }

  SystemTime at = Now();
  if (!decided) {
    std::lock_guard lock(mu_);
    if (state_ && !invalid_ && addrs == addrs_ && nets == nets_ && state_->Detail != "off" &&
        state_->Detail != "not_matched" && at - state_->Checked < d_.ReverifyEvery) {
      return *state_;
    }
  }
  if (!decided) {
    // Outside the lock: the probe takes up to seconds, and request tasks ask Trusted() meanwhile.
    Status probed = d_.Probe ? d_.Probe(ctx) : Status(Fail("trusted network: no probe"));
    if (probed) {
      verdict.Trusted = true;
      verdict.Detail = "trusted";
    } else {
      verdict.Detail = "unverified";
      if (!ctx.Done()) {
        d_.Log.Warn("trusted_network_unverified", {{"network", verdict.Network}, {"error", probed.error()}});
      }
    }
    at = Now();
  }
  verdict.Checked = at;

  bool was;
  {
    std::lock_guard lock(mu_);
    was = state_ && state_->Trusted;
    state_ = verdict;
    addrs_ = std::move(addrs);
    nets_ = std::move(nets);
    invalid_ = false;
  }
  if (verdict.Trusted && !was) d_.Log.Info("trusted_network_joined", {{"network", verdict.Network}});
  if (!verdict.Trusted && was) d_.Log.Info("trusted_network_left", {{"detail", verdict.Detail}});
  return verdict;
}

bool TrustedDetector::Trusted() const {
  std::lock_guard lock(mu_);
  return state_ && state_->Trusted;
}

TrustedState TrustedDetector::State() const {
  std::lock_guard lock(mu_);
  return state_ ? *state_ : TrustedState{};
}

void TrustedDetector::Distrust() {
  std::lock_guard lock(mu_);
  if (state_ && state_->Trusted) {
    state_->Trusted = false;
    state_->Detail = "unverified";
  }
  invalid_ = true;
}

}  // namespace ambertide::netdetect
