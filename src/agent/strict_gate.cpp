#include "agent/strict_gate.h"

#include <iostream>

#include "config/host_set.h"
#include "sysproxy/keep.h"
#include "sysproxy/manager.h"

namespace ambertide::agent {

using namespace std::chrono_literals;

namespace {

constexpr auto kHeaderReadTimeout = 10s;
constexpr auto kShutdownLimit = 5s;

// Shuts a server down from a thread that may block (the setup-mode task), never from an I/O thread.
void ShutdownAndWait(net::Executor ex, net::Server& server, std::shared_future<Status>& served) {
  auto shutdown = [](net::Server* s) -> net::asio::awaitable<Status> {
    co_return co_await s->Shutdown(kShutdownLimit);
  };
  (void)net::SpawnFuture(ex, shutdown(&server)).get();
  if (served.valid()) (void)served.get();
  server.Close();
}

}  // namespace

void Supervision::Announce(std::string_view line) const {
  if (announce) {
    announce(line);
    return;
  }
  std::cout << line << "\n" << std::flush;
}

Result<std::unique_ptr<StrictGate>> StrictGate::Start(Deps deps) {
  std::unique_ptr<StrictGate> g(new StrictGate(std::move(deps)));
  const Deps& d = g->d_;
  g->pac_url_ = "http://" + d.listen + "/proxy.pac";
  g->gate_ = std::make_shared<proxy::Gate>(d.listen, config::BuiltinHosts(),
                                           proxy::gateKeepDirect(d.settings), d.log);
  g->gate_->OnRefuse = d.on_refuse;
  g->swap_ = std::make_shared<net::SwapHandler>(g->gate_);
  g->requests_ = Ctx::WithCancel(Ctx::Background());
  net::ServerOptions opts;
  opts.read_header_timeout = kHeaderReadTimeout;
  opts.base = g->requests_;
  g->srv_ = std::make_unique<net::Server>(d.ex, g->swap_, opts);

  std::string address = (d.sup.supervised && !d.sup.bind.empty()) ? d.sup.bind : d.listen;
  auto actual = g->srv_->Listen(address);
  if (!actual) {
    g->srv_->Close();
    g->requests_.Cancel();
    std::call_once(g->done_, [] {});
    return std::unexpected(actual.error());
  }
  g->addr_ = *actual;
  if (d.sup.supervised) d.sup.Announce("ambertide-supervisor listen " + d.listen + " " + g->addr_);
  g->served_ = net::SpawnFuture(d.ex, g->srv_->Serve()).share();

  if (d.new_sys) {
    auto sys = d.new_sys();
    if (auto st = sys->Apply(g->pac_url_); !st) {
      (void)sys->Restore();
      ShutdownAndWait(d.ex, *g->srv_, g->served_);
      g->requests_.Cancel();
      std::call_once(g->done_, [] {});
      return std::unexpected(st.error());
    }
    g->sys_ = std::move(sys);
    g->keep_ = Ctx::WithCancel(Ctx::Background());
    g->keeper_ = std::thread([keep = g->keep_, sys = g->sys_.get(), pac = g->pac_url_, log = d.log] {
      sysproxy::Keep(keep, *sys, pac, sysproxy::kKeepPeriod, log, nullptr);
    });
  }
  d.log.Info("strict_enforcement_on", {{"listen", d.listen}, {"blocked_hosts", g->gate_->hosts().size()}});
  return g;
}

StrictGate::~StrictGate() { end(d_.log, false); }

void StrictGate::StopKeeper() {
  keep_.Cancel();
  if (keeper_.joinable()) keeper_.join();
}

std::optional<StrictGate::Handed> StrictGate::handOff(std::string_view listen,
                                                      std::shared_ptr<net::Handler> handler) {
  if (!srv_ || listen != d_.listen) return std::nullopt;
  std::optional<Handed> out;
  std::call_once(done_, [&] {
    StopKeeper();
    swap_->Store(std::move(handler));
    out = Handed{.server = std::move(srv_),
                 .served = served_,
                 .sys = std::move(sys_),
                 .requests = requests_,
                 .addr = addr_};
  });
  return out;
}

void StrictGate::end(const Logger& log, bool restore) {
  std::call_once(done_, [&] {
    StopKeeper();
    if (sys_ && restore) {
      if (auto st = sys_->Restore(); !st) log.Error("system_proxy_restore", {{"error", st.error()}});
    }
    if (srv_) ShutdownAndWait(d_.ex, *srv_, served_);
    requests_.Cancel();
    log.Info("strict_enforcement_off");
  });
}

void StrictState::apply(const managed::Settings& settings) {
  if (settings.StrictEnforcement && !gate_) {
    auto g = StrictGate::Start(StrictGate::Deps{.ex = d_.ex,
                                                .listen = d_.listen,
                                                .sup = d_.sup,
                                                .new_sys = d_.new_sys,
                                                .on_refuse = d_.on_refuse,
                                                .settings = settings,
                                                .log = d_.log});
    if (!g) {
      if (!failed_) {
        if (Is(g.error(), sysproxy::kErrUnsupported)) {
          d_.log.Warn("strict_enforcement", {{"error", g.error()}});
        } else {
          d_.log.Error("strict_enforcement", {{"error", g.error()}});
        }
      }
      failed_ = true;
      return;
    }
    gate_ = std::move(*g);
    failed_ = false;
    blocked_.store(true);
    return;
  }
  if (!settings.StrictEnforcement && gate_) {
    gate_->end(d_.log, true);
    gate_.reset();
    blocked_.store(false);
    // The supervisor forgets this child's address and the gate's cached PAC.
    if (d_.sup.supervised) d_.sup.Announce("ambertide-supervisor idle");
  }
}

void StrictState::stop() {
  if (!gate_) return;
  gate_->end(d_.log, !d_.sup.supervised);
  gate_.reset();
  blocked_.store(false);
}

std::unique_ptr<StrictGate> StrictState::take() {
  blocked_.store(false);
  return std::move(gate_);
}

}  // namespace ambertide::agent
