// The service manager on Linux is systemd: the service is a unit file "<name>.service" in the system unit
// folder, driven with systemctl; a service's own process learns that it is one from what systemd gives it
// (SYSTEMD_EXEC_PID, INVOCATION_ID), tells systemd its state through the notification socket, and takes a
// termination signal as the stop request (or, while the system is going down, as the shutdown).
//
// With AMBERTIDE_MACHINE_ROOT set, the root stands in for "/" as far as the unit folder
// (<root>/etc/systemd/system) and the "systemd runs here" marker (<root>/run/systemd/system) go, so that
// tests can install into a machine of their own with a systemctl stand-in on PATH.
#include "platform/services.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <thread>

#include "base/strings.h"
#include "platform/atomic_file.h"
#include "platform/child_process.h"
#include "platform/env.h"
#include "platform/linux/systemd_unit.h"
#include "platform/machine_root.h"

namespace ambertide::platform {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string_view OsName() { return "linux"; }

bool StartedByServiceManager() {
  // systemd (since version 248) names the process it started; the supervisor's child inherits the
  // variable but has another process id.
  if (auto exec_pid = Getenv("SYSTEMD_EXEC_PID")) return *exec_pid == std::to_string(::getpid());
  return !GetenvOr("INVOCATION_ID").empty() && ::getppid() == 1;
}

namespace {

// ---------------------------------------------------------------------------------------------------------
// systemctl

constexpr auto kSystemctlTimeout = 60s;

Result<std::string> Systemctl(std::vector<std::string> args) {
  std::string what = "systemctl " + Join(args, " ");
  auto out = RunProgram(Ctx::Background(), ChildCommand{"systemctl", std::move(args)}, kSystemctlTimeout);
  if (!out) return std::unexpected(out.error().Wrap(what));
  if (out->exit_code != 0) {
    std::string detail(TrimSpace(out->err));
    if (size_t nl = detail.find('\n'); nl != std::string::npos) detail.resize(nl);
    std::string text = what + ": exit status " + std::to_string(out->exit_code);
    if (!detail.empty()) text += ": " + detail;
    return Fail(text);
  }
  return out->out;
}

bool SystemShuttingDown() {
  auto out = RunProgram(Ctx::Background(), ChildCommand{"systemctl", {"is-system-running"}}, 5000ms);
  if (!out) return false;
  std::string_view state = TrimSpace(out->out);
  return state.substr(0, state.find('\n')) == "stopping";
}

// ---------------------------------------------------------------------------------------------------------
// Running as a service

// sd_notify without the library: one datagram to the socket systemd named.
class Notifier {
 public:
  Notifier() {
    auto path = GetenvOr("NOTIFY_SOCKET");
    if (path.empty() || path.size() >= sizeof(addr_.sun_path)) return;
    if (path[0] != '/' && path[0] != '@') return;
    addr_.sun_family = AF_UNIX;
    std::memcpy(addr_.sun_path, path.data(), path.size());
    if (path[0] == '@') addr_.sun_path[0] = '\0';  // the abstract namespace
    len_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  ~Notifier() {
    if (fd_ >= 0) ::close(fd_);
  }
  void Send(std::string_view msg) {
    if (fd_ < 0) return;
    (void)::sendto(fd_, msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr_),
                   len_);
  }

 private:
  int fd_ = -1;
  sockaddr_un addr_{};
  socklen_t len_ = 0;
};

class NotifySink : public ServiceStatusSink {
 public:
  explicit NotifySink(Notifier& n) : n_(n) {}
  void Report(const ServiceStatusReport& status) override {
    switch (status.state) {
      case ServiceState::kStartPending:
        n_.Send("STATUS=starting");
        break;
      case ServiceState::kRunning:
        n_.Send("READY=1\nSTATUS=running");
        break;
      case ServiceState::kStopPending:
        n_.Send("STOPPING=1\nSTATUS=stopping\nEXTEND_TIMEOUT_USEC=" +
                std::to_string(std::chrono::microseconds(status.wait_hint).count()));
        break;
      case ServiceState::kStopped:
        n_.Send("STATUS=stopped");
        break;
    }
  }

 private:
  Notifier& n_;
};

}  // namespace

Result<int> RunService(std::string_view name, ServiceHandler& handler) {
  (void)name;  // systemd knows the unit; the process has nothing to register
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR2);
  // Before any other thread starts, so that every thread inherits the mask and the watch below gets them.
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return Fail(std::string("service: block signals: ") + std::strerror(rc));
  }
  std::atomic<bool> done{false};
  std::thread watch([&handler, &done, set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (done.load()) return;
      if (sig == SIGTERM || sig == SIGINT) {
        handler.Control(SystemShuttingDown() ? ServiceControl::kShutdown : ServiceControl::kStop);
      }
    }
  });
  Notifier notifier;
  NotifySink sink(notifier);
  int code = handler.Execute(sink);
  sink.Report({.state = ServiceState::kStopped});
  done.store(true);
  pthread_kill(watch.native_handle(), SIGUSR2);
  watch.join();
  return code;
}

// ---------------------------------------------------------------------------------------------------------
// Installing

namespace {

struct SystemdPaths {
  fs::path unit_dir;
  fs::path booted;  // exists while systemd is the init system
};

SystemdPaths Paths() {
  if (auto root = Getenv(kMachineRootEnv); root && !root->empty()) {
    fs::path r(*root);
    return {r / "etc/systemd/system", r / "run/systemd/system"};
  }
  return {"/etc/systemd/system", "/run/systemd/system"};
}

std::string UnitName(std::string_view name) { return std::string(name) + ".service"; }

systemd::UnitSettings SettingsOf(const ServiceDefinition& def) {
  systemd::UnitSettings s;
  s.display_name = def.display_name;
  s.description = def.description;
  s.exec_start = systemd::CommandLine(def.program.string(), def.args);
  s.restart_delay_ms = static_cast<int>(def.restart_delay.count());
  // The service's environment is systemd's, not the installer's: the settings that place the agent's
  // directory and its machine go along.
  s.environment.push_back("ProgramData=" + GetenvOr("ProgramData", "/var/lib"));
  if (auto root = Getenv(kMachineRootEnv); root && !root->empty()) {
    s.environment.push_back(std::string(kMachineRootEnv) + "=" + *root);
  }
  return s;
}

class SystemdService : public Service {
 public:
  SystemdService(std::string name, fs::path file) : unit_(UnitName(name)), file_(std::move(file)) {}

  Status Update(const ServiceDefinition& def) override {
    auto text = ReadFile(file_);
    if (!text) return std::unexpected(text.error());
    if (auto st = Write(systemd::UpdateUnit(*text, SettingsOf(def))); !st) return st;
    return Enable();
  }

  Status SetRecovery(const ServiceDefinition& def) override {
    auto text = ReadFile(file_);
    if (!text) return std::unexpected(text.error());
    return Write(systemd::SetRecovery(*text, static_cast<int>(def.restart_delay.count())));
  }

  Result<ServiceStatus> Query() override {
    auto out = Systemctl({"show", unit_, "--property=LoadState,ActiveState,MainPID"});
    if (!out) return std::unexpected(out.error());
    auto props = systemd::ParseShow(*out);
    if (props["LoadState"] == "not-found") return Fail(kErrServiceDoesNotExist);
    ServiceStatus st;
    const std::string& active = props["ActiveState"];
    if (active == "active" || active == "reloading") {
      st.state = ServiceState::kRunning;
    } else if (active == "activating") {
      st.state = ServiceState::kStartPending;
    } else if (active == "deactivating") {
      st.state = ServiceState::kStopPending;
    }
    const std::string& pid = props["MainPID"];
    int64_t value = 0;
    auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), value);
    if (ec == std::errc() && end == pid.data() + pid.size() && value > 0) st.pid = value;
    return st;
  }

  Status Start() override {
    auto out = Systemctl({"start", unit_});
    if (!out) return std::unexpected(out.error());
    return Ok();
  }

  Status Stop() override {
    auto st = Query();
    if (!st) return std::unexpected(st.error());
    if (st->state == ServiceState::kStopped) return Fail(kErrServiceNotActive);
    auto out = Systemctl({"stop", "--no-block", unit_});
    if (!out) return std::unexpected(out.error());
    return Ok();
  }

  Status Delete() override {
    if (auto out = Systemctl({"disable", unit_}); !out) return std::unexpected(out.error());
    std::error_code ec;
    fs::remove(file_, ec);
    if (ec) return Fail("delete " + file_.string() + ": " + ec.message());
    if (auto out = Systemctl({"daemon-reload"}); !out) return std::unexpected(out.error());
    (void)Systemctl({"reset-failed", unit_});  // a unit that never failed has nothing to reset
    return Ok();
  }

  Status Write(std::string_view text) {
    std::error_code ec;
    fs::create_directories(file_.parent_path(), ec);
    if (auto st = WriteFileAtomic(file_, text, TempName::kHiddenRandom, kWorldReadable); !st) return st;
    if (auto out = Systemctl({"daemon-reload"}); !out) return std::unexpected(out.error());
    return Ok();
  }

  Status Enable() {
    if (auto out = Systemctl({"enable", unit_}); !out) return std::unexpected(out.error());
    return Ok();
  }

 private:
  std::string unit_;
  fs::path file_;
};

class SystemdManager : public ServiceManager {
 public:
  explicit SystemdManager(SystemdPaths paths) : paths_(std::move(paths)) {}

  Result<std::unique_ptr<Service>> Open(std::string_view name) override {
    fs::path file = paths_.unit_dir / UnitName(name);
    std::error_code ec;
    if (!fs::exists(file, ec)) return Fail(kErrServiceDoesNotExist);
    return std::make_unique<SystemdService>(std::string(name), file);
  }

  Result<std::unique_ptr<Service>> Create(const ServiceDefinition& def) override {
    auto svc = std::make_unique<SystemdService>(def.name, paths_.unit_dir / UnitName(def.name));
    if (auto st = svc->Write(systemd::RenderUnit(SettingsOf(def))); !st) return std::unexpected(st.error());
    if (auto st = svc->Enable(); !st) return std::unexpected(st.error());
    return svc;
  }

 private:
  SystemdPaths paths_;
};

}  // namespace

Result<std::unique_ptr<ServiceManager>> ConnectServiceManager() {
  SystemdPaths paths = Paths();
  std::error_code ec;
  if (!fs::is_directory(paths.booted, ec)) {
    return Fail("connect to the service manager: systemd is not the init system of this machine (no " +
                paths.booted.string() + "), so services cannot be installed or removed here");
  }
  return std::make_unique<SystemdManager>(std::move(paths));
}

}  // namespace ambertide::platform
