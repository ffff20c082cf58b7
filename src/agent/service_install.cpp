#include "agent/service_install.h"

#include <iostream>
#include <thread>

#include "agent/service_host.h"
#include "base/flags.h"
#include "platform/child_process.h"
#include "platform/host.h"

namespace ambertide::agent {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ServiceState;

namespace {

constexpr auto kMarkedForDeleteRetry = 500ms;
constexpr auto kMarkedForDeleteLimit = 30s;
constexpr auto kStopPoll = 300ms;
constexpr auto kStopLimit = 30s;
constexpr auto kProcessExitLimit = 10s;

Result<std::unique_ptr<platform::Service>> CreateOrUpdate(platform::ServiceManager& scm,
                                                          const platform::ServiceDefinition& def) {
  auto existing = scm.Open(def.name);
  if (!existing) return scm.Create(def);
  if (auto st = (*existing)->Update(def); !st) return std::unexpected(st.error());
  return existing;
}

}  // namespace

platform::ServiceDefinition ServiceDefinitionFor(const fs::path& executable) {
  return platform::ServiceDefinition{.name = std::string(kServiceName),
                                     .display_name = std::string(kServiceDisplayName),
                                     .description = std::string(kServiceDescription),
                                     .program = executable,
                                     .args = {"-system-proxy"},
                                     .restart_count = 3,
                                     .restart_delay = 1000ms,
                                     .reset_period = std::chrono::seconds(86400)};
}

ServiceDeps SystemServiceDeps() {
  return ServiceDeps{
      .executable = [] { return platform::ExecutablePath(); },
      .connect = [] { return platform::ConnectServiceManager(); },
      .open_process = [](int64_t pid) { return platform::OpenProcessForWait(pid); },
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
      .now = [] { return std::chrono::steady_clock::now(); },
  };
}

Status installService(const ServiceDeps& deps, bool start) {
  auto exe = deps.executable();
  if (!exe) return std::unexpected(exe.error());
  auto scm = deps.connect();
  if (!scm) return std::unexpected(scm.error());
  platform::ServiceDefinition def = ServiceDefinitionFor(*exe);

  // An uninstall that is still completing leaves the old service marked for deletion for a while.
  const auto deadline = deps.now() + kMarkedForDeleteLimit;
  auto svc = CreateOrUpdate(**scm, def);
  while (!svc && Is(svc.error(), platform::kErrServiceMarkedForDelete) && deps.now() < deadline) {
    deps.sleep(kMarkedForDeleteRetry);
    svc = CreateOrUpdate(**scm, def);
  }
  if (!svc) return std::unexpected(svc.error());

  if (auto st = (*svc)->SetRecovery(def); !st) return st;
  if (start) {
    // A running service is left running (it took the new definition for its next start).
    auto status = (*svc)->Query();
    if (!status || status->state != ServiceState::kRunning) {
      if (auto st = (*svc)->Start(); !st) return st;
    }
  }
  return Ok();
}

Status uninstallService(const ServiceDeps& deps) {
  auto scm = deps.connect();
  if (!scm) return std::unexpected(scm.error());
  auto svc = (*scm)->Open(kServiceName);
  if (!svc)
    return Fail(svc.error().Rewrite(std::string(kServiceName) + " is not installed: " + svc.error().text()));

  std::unique_ptr<platform::ProcessWaiter> process;
  if (auto status = (*svc)->Query(); status && status->pid > 0) {
    if (auto waiter = deps.open_process(status->pid)) process = std::move(*waiter);
  }

  auto stopped = (*svc)->Stop();
  if (!stopped && !Is(stopped.error(), platform::kErrServiceNotActive)) return stopped;
  if (stopped) {
    const auto deadline = deps.now() + kStopLimit;
    for (;;) {
      auto status = (*svc)->Query();
      if (!status) return std::unexpected(status.error());
      if (status->state == ServiceState::kStopped) break;
      if (deps.now() >= deadline) return Fail(kErrServiceStopTimeout);
      deps.sleep(kStopPoll);
    }
    if (process)
      (void)process->WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(kProcessExitLimit));
  }
  return (*svc)->Delete();
}

Status installService(bool start) { return installService(SystemServiceDeps(), start); }
Status uninstallService() { return uninstallService(SystemServiceDeps()); }

int runServiceCommand(std::string_view name, std::span<const std::string> args) {
  bool no_start = false;
  FlagSet fs{std::string(name)};
  fs.Bool("no-start", &no_start, false, "install-service: don't start the service");
  (void)fs.Parse(args);  // the parser printed its message; go on with what it parsed

  Status st = name == "install-service" ? installService(!no_start) : uninstallService();
  if (!st) {
    std::cerr << name << ": " << st.error().text() << "\n";
    return 1;
  }
  std::cout << name << ": done\n";
  return 0;
}

int InstallServiceCommand(std::span<const std::string> args) {
  return runServiceCommand("install-service", args);
}
int UninstallServiceCommand(std::span<const std::string> args) {
  return runServiceCommand("uninstall-service", args);
}

}  // namespace ambertide::agent
