#include "proxy/gate.h"

#include <algorithm>
#include <set>

#include "net/http.h"
#include "pac/pac.h"
#include "proxy/decide.h"
#include "proxy/respond.h"
#include "proxy/server.h"

namespace ambertide::proxy {

namespace {

constexpr Refusal kRefuseSignInRequired{403, "sign_in_required",
                                        "sign in to the Ambertide app to use AI apps on this device"};
constexpr std::string_view kHealthBody = "{\"status\":\"setup_required\",\"blocked_until_setup\":true}\n";
constexpr std::string_view kSignInPage =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head><meta charset=\"utf-8\"><title>Sign in to Ambertide</title></head>\n"
    "<body>\n"
    "<h1>Sign in to use AI apps</h1>\n"
    "<p>Your company protects the data you send to AI apps. AI apps stay blocked on this device until you sign "
    "in with your work account.</p>\n"
    "<p>Open the Ambertide app from the menu bar or the notification area and choose Sign in.</p>\n"
    "</body>\n"
    "</html>\n";

std::vector<std::string> SortedUnique(std::set<std::string> s) { return {s.begin(), s.end()}; }

}  // namespace

Gate::Gate(std::string listen, const std::vector<std::string>& hosts, const std::vector<std::string>& direct,
           Logger log)
    : listen_(std::move(listen)), log_(std::move(log)) {
  std::set<std::string> keep;
  for (const auto& name : direct) {
    std::string n = config::NormalizeHost(name);
    if (!n.empty()) keep.insert(n);
  }
  direct_ = SortedUnique(std::move(keep));
  std::set<std::string> blocked;
  for (const auto& pattern : hosts) {
    std::string p = config::NormalizeHost(pattern);
    if (std::ranges::binary_search(direct_, p) || !config::NewHostSet({p})) continue;
    blocked.insert(p);
  }
  hosts_ = SortedUnique(std::move(blocked));
  if (auto set = config::NewHostSet(hosts_)) set_ = std::move(*set);
}

bool Gate::Blocked(std::string_view host) const {
  std::string h = config::NormalizeHost(host);
  return !std::ranges::binary_search(direct_, h) && set_.Match(h);
}

std::string Gate::PAC() const {
  std::vector<std::string> keep;
  for (const auto& d : direct_) {
    if (set_.Match(d)) keep.push_back(d);
  }
  return pac::RenderExcept(listen_, set_.Entries(), keep, false);
}

void Gate::refused(const std::string& host) {
  SystemTime at = Now ? Now() : std::chrono::system_clock::now();
  {
    std::lock_guard lock(mu_);
    auto it = notified_.find(host);
    if (it != notified_.end() && at - it->second < kRefusalInterval) return;
    notified_[host] = at;
  }
  log_.Info("refused", {{"reason", "sign_in_required"}, {"host", host}});
  if (OnRefuse) OnRefuse(host);
}

asio::awaitable<void> Gate::ServeHTTP(net::ResponseWriter& w, net::Request& r) {
  RouteDecision d = RouteRequest(r.remote_addr, r.method, r.target, r.host);
  switch (d.route) {
    case Route::kRefuse:
      WriteRefusal(w, d.refusal);
      break;
    case Route::kConnect: {
      w.Header().Set("Connection", "close");
      auto hp = config::SplitHostPort(r.target);
      std::string host = hp ? config::NormalizeHost(hp->first) : std::string();
      if (hp && !hp->second.empty() && Blocked(host)) {
        refused(host);
        w.Header().Set("X-Ambertide-Agent", "sign_in_required");
        WriteRefusal(w, kRefuseSignInRequired);
      } else {
        WriteRefusal(w, kRefuseNotSteered);
      }
      break;
    }
    case Route::kPlainHttp:
      w.Header().Set("Connection", "close");
      if (Blocked(d.host)) {
        refused(d.host);
        w.Header().Set("Content-Type", "text/html; charset=utf-8");
        w.Header().Set("X-Ambertide-Agent", "sign_in_required");
        w.WriteHeader(403);
        w.Write(kSignInPage);
      } else {
        WriteRefusal(w, kRefuseNotSteered);
      }
      break;
    case Route::kPac:
      WritePac(w, PAC());
      break;
    case Route::kHealthz:
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      w.Write(kHealthBody);
      break;
    case Route::kNotFound:
      WriteNotFound(w);
      break;
  }
  co_return;
}

std::vector<std::string> gateKeepDirect(const managed::Settings& settings) {
  std::vector<std::string> out;
  for (const std::string* url : {&settings.Server, &settings.AuthIssuer}) {
    if (auto u = config::ParseUrl(*url); u && !u->host.empty()) out.push_back(u->host);
  }
  return out;
}

SignInGate::SignInGate(std::shared_ptr<Server> next, std::function<bool()> required, std::string listen,
                       std::vector<std::string> keep_direct, std::function<void(const std::string&)> on_refuse,
                       Logger log)
    : next_(std::move(next)),
      required_(std::move(required)),
      listen_(std::move(listen)),
      keep_direct_(std::move(keep_direct)),
      on_refuse_(std::move(on_refuse)),
      log_(std::move(log)) {}

std::shared_ptr<Gate> SignInGate::current() {
  std::shared_ptr<const config::Config> cfg = next_->Config();
  std::lock_guard lock(mu_);
  if (!gate_ || cfg != cfg_) {
    gate_ = std::make_shared<Gate>(listen_, cfg->hostSet().Entries(), keep_direct_, log_);
    gate_->OnRefuse = on_refuse_;
    cfg_ = std::move(cfg);
  }
  return gate_;
}

asio::awaitable<void> SignInGate::ServeHTTP(net::ResponseWriter& w, net::Request& r) {
  if (required_ && required_()) {
    net::RequestTarget t = net::ParseRequestTarget(r.target);
    if (r.method == "CONNECT" || t.absolute || t.path == "/proxy.pac") {
      std::shared_ptr<Gate> gate = current();
      co_await gate->ServeHTTP(w, r);
      co_return;
    }
  }
  co_await next_->ServeHTTP(w, r);
}

}  // namespace ambertide::proxy
