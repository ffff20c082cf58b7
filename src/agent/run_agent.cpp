#include "agent/run_agent.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "agent/agent_flags.h"
#include "agent/agent_log.h"
#include "agent/app_notices.h"
#include "agent/backend.h"
#include "agent/entry.h"
#include "agent/machine_roots.h"
#include "agent/platform_link.h"
#include "agent/protection.h"
#include "agent/run_support.h"
#include "agent/run_netdetect.h"
#include "agent/run_hooks.h"
#include "agent/run_update.h"
#include "agent/service_stopped.h"
#include "agent/setup_backend.h"
#include "agent/strict_gate.h"
#include "agent/task_group.h"
#include "base/logger.h"
#include "base/version.h"
#include "catrust/catrust.h"
#include "enroll/enroll.h"
#include "events/buffer.h"
#include "events/poller.h"
#include "localapi/front.h"
#include "config/config.h"
#include "deviceuser/deviceuser.h"
#include "managed/managed.h"
#include "net/io.h"
#include "net/pool_http_client.h"
#include "net/server.h"
#include "pac/pac.h"
#include "platform/cert_store.h"
#include "platform/registry.h"
#include "proxy/gate.h"
#include "proxy/server.h"
#include "sysproxy/keep.h"
#include "sysproxy/wininet.h"

namespace ambertide::agent {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kShutdownLimit = 5s;
constexpr auto kHeaderReadTimeout = 10s;

// A supervised child stops when its supervisor closes the child's standard input.
Ctx CancelOnEndOfInput(const Ctx& parent) {
  Ctx ctx = Ctx::WithCancel(parent);
  std::thread([ctx] {
    char buf[4096];
    while (std::cin.read(buf, sizeof buf) || std::cin.gcount() > 0) {
    }
    ctx.Cancel();
  }).detach();
  return ctx;
}

// The system proxy manager of the strict gate: it may outlive setup mode (a hand-over gives it to the run
// loop), so it keeps its registry alive itself.
class OwnedWinINet : public sysproxy::Manager {
 public:
  OwnedWinINet(std::shared_ptr<platform::Registry> reg, fs::path state)
      : reg_(std::move(reg)), inner_(*reg_, std::move(state)) {}
  Result<bool> Applied(std::string_view pac_url) override { return inner_.Applied(pac_url); }
  Status Apply(std::string_view pac_url) override { return inner_.Apply(pac_url); }
  Status Restore() override { return inner_.Restore(); }

 private:
  std::shared_ptr<platform::Registry> reg_;
  sysproxy::WinINet inner_;
};

// Everything the run loop builds once it has a valid configuration, in the order it is built and undone.
class Agent {
 public:
  Agent(const Ctx& cancel, AgentFlags flags, config::Config cfg, Logger log, net::IoPool& pool,
        localapi::localAPI& front)
      : cancel_(cancel), flags_(std::move(flags)), log_(std::move(log)), pool_(pool), front_(front) {
    fs::path cfg_path(flags_.config);
    dir_ = cfg_path.has_parent_path() ? cfg_path.parent_path() : fs::path(".");
    listen_ = cfg.Listen;
    cfg_ = std::make_shared<const config::Config>(std::move(cfg));
    pac_url_ = "http://" + listen_ + "/proxy.pac";
  }

  int Run();
  // The strict gate that setup mode kept running; handed over when it serves the listen address.
  void AdoptStrictGate(std::unique_ptr<StrictGate> gate) { strict_ = std::move(gate); }
  // The updater built before the agent (none: updates are off); its tasks start with the others.
  void SetUpdater(update::Updater* updater) { updater_ = updater; }

 private:
  void BuildProxy();
  // The sign-in gate in front of the steering proxy, and the HTTP server that serves it.
  void BuildServer(const managed::Settings& settings);
  Status ListenAndAnnounce();
  // Applies the PAC URL; false means the agent must stop with 1.
  bool ApplySystemProxy();
  void StartKeeper();
  void BuildPlatformLink(const managed::Settings& settings);
  // The pause state (and the steering proxy's Paused hook), the report outbox and the diagnostics uploader.
  void BuildSupport();
  // The developer-tools environment and coding-assistant hooks keepers (run_hooks.h).
  void BuildDeveloperTools();
  void StartProtectionWatch();
  void LoadRoots();
  void LogStarted() const;
  // The backend the local API serves once the agent runs, with the app notices it records.
  void BuildBackend(const managed::Settings& settings);
  // The local API with the agent backend, and the event poller with a platform.
  void StartLocalAPI();
  void RestoreSystemProxy();

  Ctx cancel_;
  AgentFlags flags_;
  Logger log_;
  // One thread runs the I/O: a tunnel's set-up is a chain of short steps, and handing each to whichever
  // thread is free (waking it first) measured slower than running them all on one; blocking work has
  // threads of its own.
  net::IoPool& pool_;
  localapi::localAPI& front_;
  fs::path dir_;
  std::string listen_;
  std::string pac_url_;
  std::shared_ptr<const config::Config> cfg_;
  std::unique_ptr<platform::Registry> registry_;
  std::unique_ptr<platform::CertStore> cert_store_;

  std::shared_ptr<proxy::Server> proxy_;
  std::unique_ptr<deviceuser::Store> user_;
  std::shared_ptr<proxy::SignInGate> gate_;
  // The backend that the local API serves; the sign-in gate's refusals reach it once it exists.
  std::atomic<std::shared_ptr<AgentBackend>> backend_;
  events::Buffer events_;
  std::unique_ptr<AppNotices> notices_;
  std::unique_ptr<net::Server> http_;
  Ctx requests_ = Ctx::Background();  // base of every request and tunnel; ends after the shutdown
  Ctx tasks_ = Ctx::Background();

  std::unique_ptr<ObservedManager> sys_;
  bool sys_unsupported_ = false;
  std::unique_ptr<StrictGate> strict_;
  // With a handed-over strict gate: the result of the gate's serving, which this server continues.
  std::optional<std::shared_future<Status>> handed_served_;
  std::unique_ptr<PlatformLink> link_;
  std::unique_ptr<RunSupport> support_;
  std::unique_ptr<NetDetect> netdetect_;
  std::unique_ptr<DeveloperTools> devtools_;
  // -1 unknown (no CA file or the check failed), else the last answer of the trust check.
  std::atomic<int> ca_trusted_{-1};
  TaskGroup workers_;

  std::atomic<int> exit_code_{kExitOK};
  std::atomic<bool> keep_system_proxy_{false};
  update::Updater* updater_ = nullptr;
};

void Agent::BuildProxy() { proxy_ = proxy::Server::New(*cfg_, log_, std::string(kVersion)); }

void Agent::BuildServer(const managed::Settings& settings) {
  policy::Syncer* syncer = link_->syncer();
  deviceuser::Store* user = user_.get();
  gate_ = std::make_shared<proxy::SignInGate>(
      proxy_, [syncer, user] { return syncer && syncer->RequireSignIn() && user->Email().empty(); }, listen_,
      proxy::gateKeepDirect(settings),
      [this](const std::string& host) {
        if (auto b = backend_.load()) b->refusedUntilSignIn(host);
      },
      log_);
  net::ServerOptions opts;
  opts.read_header_timeout = kHeaderReadTimeout;
  opts.base = requests_;
  http_ = std::make_unique<net::Server>(pool_.executor(), gate_, opts);
}

Status Agent::ListenAndAnnounce() {
  if (strict_) {
    if (auto handed = strict_->handOff(listen_, gate_)) {
      // The same socket serves the sign-in gate from now on; nothing refused a connection in between.
      http_ = std::move(handed->server);
      handed_served_ = handed->served;
      requests_ = handed->requests;
      sys_ = std::move(handed->sys);
      strict_.reset();
      log_.Info("strict_enforcement_handed_over", {{"listen", listen_}});
      if (flags_.supervised) {
        // The supervisor fetches the steering PAC at once instead of keeping the gate's.
        std::cout << "ambertide-supervisor listen " << listen_ << " " << handed->addr << "\n" << std::flush;
      }
      return Ok();
    }
  }
  std::string address = (flags_.supervised && !flags_.bind.empty()) ? flags_.bind : listen_;
  auto actual = http_->Listen(address);
  if (!actual) {
    if (strict_) strict_->end(log_, true);
    strict_.reset();
    return std::unexpected(actual.error());
  }
  if (flags_.supervised) {
    std::cout << "ambertide-supervisor listen " << listen_ << " " << *actual << "\n" << std::flush;
  }
  // A strict gate on another address is not needed any more.
  if (strict_) strict_->end(log_, true);
  strict_.reset();
  return Ok();
}

bool Agent::ApplySystemProxy() {
  auto manager = std::make_unique<ObservedManager>(
      std::make_unique<sysproxy::WinINet>(*registry_, dir_ / sysproxy::kStateFile));
  auto st = manager->Apply(pac_url_);
  if (st) {
    log_.Info("system_proxy_applied", {{"pac", pac_url_}});
    sys_ = std::move(manager);
    return true;
  }
  // Whatever part was written goes back before the agent decides how to go on.
  (void)manager->Restore();
  if (Is(st.error(), sysproxy::kErrUnsupported)) {
    log_.Warn("system_proxy_unsupported");
    sys_unsupported_ = true;
    return true;
  }
  log_.Error("system_proxy", {{"error", st.error()}});
  return false;
}

void Agent::StartKeeper() {
  heartbeat::Repairs* repairs = link_ ? &link_->repairs() : nullptr;
  workers_.Go([this, repairs] {
    sysproxy::Keep(tasks_, *sys_, pac_url_, sysproxy::kKeepPeriod, log_, [repairs] {
      if (repairs) repairs->AddKind(heartbeat::kRepairSystemProxy);
    });
  });
}

void Agent::BuildPlatformLink(const managed::Settings& settings) {
  auto http = std::make_shared<net::PoolHttpClient>(pool_.executor(), nullptr,
                                                    "ambertide-agent/" + std::string(kVersion));
  std::weak_ptr<proxy::Server> weak_proxy = proxy_;
  link_ = std::make_unique<PlatformLink>(PlatformLink::Deps{
      .dir = dir_,
      .cfg = cfg_,
      .log = log_,
      .http = std::move(http),
      .registry = registry_.get(),
      .settings = settings,
      .set_config =
          [weak_proxy](std::shared_ptr<const config::Config> cfg) {
            if (auto p = weak_proxy.lock()) p->SetConfig(std::move(cfg));
          },
      .current_config =
          [weak_proxy, base = cfg_] {
            auto p = weak_proxy.lock();
            return p ? p->Config() : base;
          },
      .system_proxy_state =
          [this] {
            return std::string(SystemProxyState({sys_.get(), sys_unsupported_}));
          },
      .user = user_.get(),
      .pause = [this] { return support_->ActiveNow(); },
      .apply_remote_pause = [this](const heartbeat::Ack& ack) { support_->ApplyRemotePause(ack); },
      .diagnostics = [this](const Ctx& ctx, const std::string& id) { support_->HandleDiagnostics(ctx, id); },
      .coding_hooks_status =
          [this] { return devtools_ ? devtools_->hooksStatus() : std::map<std::string, std::string>{}; },
      .policy_version_changed =
          [this] {
            if (devtools_) devtools_->WakeHooks();
          },
  });
}

void Agent::BuildDeveloperTools() {
  devtools_ = std::make_unique<DeveloperTools>(DeveloperTools::Deps{
      .dir = dir_,
      .listen = listen_,
      .registry = registry_.get(),
      .cfg = [proxy = proxy_] { return proxy->Config(); },
      .syncer = link_->syncer(),
      .repairs = &link_->repairs(),
      .executable = agentExecutable,
      .log = log_,
  });
}

void Agent::BuildSupport() {
  std::function<void()> wake;
  if (!cfg_->Server.empty()) wake = [this] { link_->heartbeat_wake().TryWake(); };
  support_ = std::make_unique<RunSupport>(
      RunSupport::Deps{.dir = dir_, .cfg = cfg_, .log = log_, .http = link_->http(), .wake_heartbeat = wake});
  // A pause kept from an earlier run is in force from the first tunnel on.
  proxy_->Paused = support_->Paused();
}

void Agent::BuildBackend(const managed::Settings& settings) {
  std::optional<localapi::SignIn> sign_in;
  if (!cfg_->Server.empty() && !settings.Server.empty() && !settings.AuthIssuer.empty()) {
    sign_in = localapi::SignIn{
        .issuer = settings.AuthIssuer, .organization = settings.Organization, .user_domain = settings.UserDomain};
  }
  fs::path ca_path = dir_ / enroll::kOrgCAFile;
  std::function<void()> check_update;
  std::function<UpdateView()> update_checked;
  if (update::Updater* u = updater_) {
    check_update = [u] { u->CheckNow(); };
    update_checked = [u] {
      update::Updater::CheckRecord r = u->Checked();
      return UpdateView{.checked = r.at, .failed = r.failed};
    };
  }
  AgentBackendDeps deps{
      .started = std::chrono::system_clock::now(),
      .cfg = [proxy = proxy_] { return proxy->Config(); },
      .sys = sys_.get(),
      .ca_path = ca_path,
      .syncer = link_->syncer(),
      .ca_trusted = [this] { return link_->CaTrusted(false); },
      .probe =
          [](const Ctx& ctx, const std::string& address) -> std::optional<int64_t> {
            auto start = std::chrono::steady_clock::now();
            if (!net::TryDialBlocking(ctx, address, AgentBackend::kProbeTimeout)) return std::nullopt;
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
          },
      .sign_in = sign_in,
      .trust_ca = [this, ca_path] { return catrust::Install(*cert_store_, ca_path); },
      .forget_trust = [this] { link_->ForgetTrust(); },
      .http = link_->http(),
      .log = log_,
      .pause = support_->PauseNow(),
      .devenv_failed = [this] { return devtools_ && devtools_->devenvFailed(); },
      .user = user_.get(),
      .events = &events_,
      .paused = support_->Paused(),
      .support = support_->BackendDeps(),
      .check_update = check_update,
      .update_checked = update_checked,
  };
  if (netdetect_) netdetect_->Fill(deps);
  auto backend = std::make_shared<AgentBackend>(std::move(deps));
  backend_.store(backend);
  support_->StartUploader(
      [this](const Ctx& ctx) -> Result<std::string> {
        auto b = backend_.load();
        if (!b) return Fail("bundle: the agent backend is not built");
        return b->Bundle(ctx);
      },
      workers_);

  policy::Syncer* syncer = link_->syncer();
  notices_ = std::make_unique<AppNotices>(AppNotices::Deps{
      .add = [this](events::Event e) { events_.Add(std::move(e)); },
      .tolerated = [syncer](std::string_view host) -> std::optional<policy::ToleratedApp> {
        if (!syncer) return std::nullopt;
        return syncer->Tolerated(host);
      },
      .allow = [backend](std::string_view kind) { return backend->notifyAllowed(kind); },
  });
  proxy_->OnAppBlocked = [this](const proxy::AppBlocked& app) { notices_->OnAppBlocked(app); };
  proxy_->OnTunnel = [this](const std::string& host) { notices_->OnTunnel(host); };
}

void Agent::StartLocalAPI() {
  std::shared_ptr<AgentBackend> backend = backend_.load();
  localapi::startLocalAPI(tasks_, front_, backend, pool_.executor(), log_);
  support_->StartOutbox(tasks_, workers_);
  std::shared_ptr<const config::Config> cfg = proxy_->Config();
  if (cfg->Server.empty() || cfg->Key.empty()) return;
  auto poller = std::make_shared<events::Poller>(
      cfg->Server, cfg->Key, *link_->http(), events_,
      [backend](std::string_view kind) { return backend->notifyAllowed(kind); }, log_,
      [this] { link_->heartbeat_wake().TryWake(); });
  workers_.Go([poller, tasks = tasks_] { poller->Run(tasks); });
}

void Agent::LoadRoots() {
  if (auto st = LoadMachineRoots(*cert_store_); !st) log_.Warn("machine_roots", {{"error", st.error()}});
}

void Agent::StartProtectionWatch() {
  // The trust check reads the certificate store: it runs here, not in the health handler. Roots trusted or
  // untrusted meanwhile reach the TLS client here too.
  workers_.Go([this] {
    do {
      LoadRoots();
      auto trusted = link_->CaTrusted(false);
      ca_trusted_.store(trusted ? static_cast<int>(*trusted) : -1);
    } while (!tasks_.WaitFor(sysproxy::kKeepPeriod));
  });
}

void Agent::LogStarted() const {
  // After the cached policy, if any, was applied: what is steered now.
  std::shared_ptr<const config::Config> cfg = proxy_->Config();
  log_.Info("started", {{"version", kVersion},
                        {"listen", listen_},
                        {"forward_proxy", cfg->ProxyURL().HostPort()},
                        {"steered_hosts", cfg->hostSet().size()},
                        {"fail_mode", cfg->FailMode},
                        {"system_proxy", flags_.system_proxy}});
}

void Agent::RestoreSystemProxy() {
  if (!sys_ || keep_system_proxy_.load() || flags_.supervised) return;
  if (auto st = sys_->Restore(); st) {
    log_.Info("system_proxy_restored");
  } else {
    log_.Error("system_proxy_restore", {{"error", st.error()}});
  }
}

int Agent::Run() {
  // Before anything connects over TLS.
  cert_store_ = platform::OpenCertStore();
  LoadRoots();
  BuildProxy();
  user_ = deviceuser::Store::Open(dir_);
  registry_ = platform::OpenRegistry();
  managed::Settings settings = managed::readSettings(log_, *registry_);
  BuildPlatformLink(settings);
  BuildSupport();
  netdetect_ = std::make_unique<NetDetect>(NetDetect::Deps{.dir = dir_,
                                                          .proxy = proxy_,
                                                          .syncer = link_->syncer(),
                                                          .registry = registry_.get(),
                                                          .ex = pool_.executor(),
                                                          .log = log_});
  BuildDeveloperTools();
  BuildServer(settings);

  if (auto st = ListenAndAnnounce(); !st) {
    log_.Error("listen", {{"error", st.error()}});
    return kExitFailure;
  }
  tasks_ = Ctx::WithCancel(cancel_);

  if (flags_.system_proxy && sys_) {
    // Came with the strict gate, already pointed at this address: only the keeper starts.
    StartKeeper();
  } else if (flags_.system_proxy) {
    if (!ApplySystemProxy()) {
      http_->Close();
      tasks_.Cancel();
      return kExitFailure;
    }
    if (sys_) StartKeeper();
  }

  StartProtectionWatch();
  netdetect_->Start(tasks_, workers_);
  proxy_->Status = [this] {
    proxy::HealthFields extra;
    int ca = ca_trusted_.load();
    extra["ca_trusted"] = ca < 0 ? boost::json::value(nullptr) : boost::json::value(ca == 1);
    extra["system_proxy"] = SystemProxyState({sys_.get(), sys_unsupported_});
    return extra;
  };
  proxy::InstallUpstream(*proxy_, settings.UpstreamProxy, cfg_->UpstreamProxy, log_);
  BuildBackend(settings);
  devtools_->Start(tasks_, workers_);

  // A stop of the service by someone before this run goes out with the next heartbeat.
  reportStopped(dir_, link_->repairs(), log_);
  link_->StartTasks(tasks_, workers_, [this] {
    // Back to setup mode at the next start; the system proxy stays pointed here for the strict gate.
    keep_system_proxy_.store(flags_.system_proxy);
    exit_code_.store(kExitRestart);
    tasks_.Cancel();
  });
  StartLocalAPI();
  if (updater_) {
    startUpdateTasks(tasks_, workers_, *updater_, std::chrono::minutes(cfg_->UpdateCheckMinutes),
                     updateCommitAfter(), log_, [this] {
                       // Restart into the new executable: the supervisor (or the service) starts it.
                       exit_code_.store(kExitRestart);
                       tasks_.Cancel();
                     });
  }

  auto executor = pool_.executor();
  net::Server* http = http_.get();
  auto shutdown_reg = tasks_.OnCancel([executor, http] {
    // Coroutine parameters live in the frame; a lambda's captures would not outlive this call.
    auto shutdown = [](net::Server* server) -> net::asio::awaitable<void> {
      (void)co_await server->Shutdown(kShutdownLimit);
    };
    net::Spawn(executor, shutdown(http));
  });

  LogStarted();
  Status served = handed_served_ ? handed_served_->get() : net::SpawnFuture(executor, http_->Serve()).get();

  tasks_.Cancel();
  workers_.Join();
  RestoreSystemProxy();
  requests_.Cancel();
  if (!served && !Is(served.error(), net::kErrServerClosed)) {
    log_.Error("serve", {{"error", served.error()}});
    return kExitFailure;
  }
  return exit_code_.load();
}

// Setup mode: the local API answers with the setup backend until an enrollment writes "agent.json".
// False when the agent stops first. With -system-proxy, a strict gate blocks AI hosts meanwhile while
// StrictEnforcement is on; one still running at enrollment is kept in *strict for the hand-over.
bool runSetupMode(const Ctx& ctx, const fs::path& dir, const AgentFlags& flags, net::IoPool& pool,
                  localapi::localAPI& front, const Logger& log, std::unique_ptr<StrictGate>* strict) {
  std::shared_ptr<platform::CertStore> store = platform::OpenCertStore();
  if (auto st = LoadMachineRoots(*store); !st) log.Warn("machine_roots", {{"error", st.error()}});
  std::shared_ptr<platform::Registry> registry = platform::OpenRegistry();
  auto http = std::make_shared<net::PoolHttpClient>(pool.executor(), nullptr, "ambertide-agent/" + std::string(kVersion));
  std::shared_ptr<StrictState> state;
  // The setup backend exists after the strict state, whose refusals it records.
  auto recorder = std::make_shared<std::atomic<std::shared_ptr<SetupBackend>>>();
  if (flags.system_proxy) {
    state = std::make_shared<StrictState>(StrictState::Deps{
        .ex = pool.executor(),
        .sup = Supervision{.supervised = flags.supervised, .bind = flags.bind, .announce = nullptr},
        .new_sys =
            [registry, dir] {
              return std::make_unique<ObservedManager>(
                  std::make_unique<OwnedWinINet>(registry, dir / sysproxy::kStateFile));
            },
        .on_refuse =
            [recorder](const std::string& host) {
              if (auto b = recorder->load()) b->refusedBeforeSetup(host);
            },
        .log = log,
    });
  }
  auto setup = std::make_shared<SetupBackend>(SetupBackend::Deps{
      .dir = dir,
      .settings = [registry, log] { return managed::readSettings(log, *registry); },
      .http = http,
      .log = log,
      .trust = [store](const fs::path& path) { return catrust::Install(*store, path); },
      .blocked = state ? std::function<bool()>([state] { return state->blocked(); }) : nullptr,
      .on_settings = state ? std::function<void(const managed::Settings&)>(
                                 [state](const managed::Settings& s) { state->apply(s); })
                           : nullptr,
      .clear_token = [registry] { return managed::ClearInstallerToken(*registry); },
  });
  recorder->store(setup);
  if (state && !setup->current().StrictEnforcement) {
    sysproxy::restoreLeftoverProxy(dir / sysproxy::kStateFile, log, *registry);
  }
  front.Store(setup);
  front.listen(ctx, pool.executor(), log);
  bool enrolled = awaitEnrollment(ctx, *setup, log);
  if (state) {
    if (enrolled) {
      *strict = state->take();
    } else {
      state->stop();
    }
  }
  recorder->store(nullptr);
  return enrolled;
}

}  // namespace

int runAgent(const Ctx& cancel, std::span<const std::string> args) {
  AgentFlags flags = ParseAgentFlags(args, std::cerr);
  if (flags.version) {
    std::cout << kVersion << "\n";
    return kExitOK;
  }
  Ctx ctx = flags.supervised ? CancelOnEndOfInput(cancel) : cancel;
  // Standard error, the ring, and "agent.log" unless the service host already sends standard error there.
  Logger log = AgentLogger(fs::path(flags.config).has_parent_path() ? fs::path(flags.config).parent_path()
                                                                    : fs::path("."));
  // One thread runs the I/O: a tunnel's set-up is a chain of short steps, and handing each to whichever
  // thread is free (waking it first) measured slower than running them all on one; blocking work has
  // threads of its own.
  net::IoPool pool(1);
  auto front = std::make_shared<localapi::localAPI>();
  auto stop_pool = [&pool] {
    pool.Stop();
    pool.Join();
  };

  fs::path cfg_path(flags.config);
  std::error_code ec;
  std::unique_ptr<StrictGate> strict;
  if (!flags.print_pac && cfg_path.filename() == enroll::kAgentJSONFile && !fs::exists(cfg_path, ec)) {
    if (!runSetupMode(ctx, cfg_path.has_parent_path() ? cfg_path.parent_path() : fs::path("."), flags, pool,
                      *front, log, &strict)) {
      stop_pool();
      return kExitOK;
    }
  }

  auto cfg = config::Load(flags.config);
  if (!cfg) {
    log.Error("config", {{"error", cfg.error()}});
    if (strict) strict->end(log, true);
    strict.reset();
    stop_pool();
    return kExitConfig;
  }
  if (flags.print_pac) {
    std::cout << pac::Render(*cfg) << std::flush;
    return kExitOK;
  }
  // Before anything else is built: a release that failed three starts goes back here.
  auto update_http = std::make_shared<net::PoolHttpClient>(pool.executor(), nullptr,
                                                           "ambertide-agent/" + std::string(kVersion));
  StartedUpdater updates = startUpdater(*cfg, kVersion, update_http, log);
  if (updates.restart) {
    stop_pool();
    return kExitRestart;
  }
  int code;
  {
    Agent agent(ctx, std::move(flags), std::move(*cfg), log, pool, *front);
    agent.AdoptStrictGate(std::move(strict));
    agent.SetUpdater(updates.updater.get());
    code = agent.Run();
  }
  stop_pool();
  return code;
}

}  // namespace ambertide::agent
