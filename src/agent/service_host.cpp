#include "agent/service_host.h"

#include <iostream>
#include <thread>

#include "agent/entry.h"
#include "agent/service_stopped.h"
#include "securedir/securedir.h"

namespace ambertide::agent {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ServiceControl;
using platform::ServiceState;

namespace {

constexpr auto kStopWaitHint = 30000ms;

fs::path AgentDirOf(const fs::path& config) { return config.has_parent_path() ? config.parent_path() : "."; }

}  // namespace

Result<std::unique_ptr<platform::StderrRedirect>> OpenServiceLog(const fs::path& dir) {
  if (auto st = securedir::Create(dir); !st) return std::unexpected(st.error());
  fs::path log = dir / kServiceLogFile;
  std::error_code ec;
  uintmax_t size = fs::file_size(log, ec);
  if (!ec && size > kServiceLogLimit) {
    fs::rename(log, fs::path(log.string() + ".1"), ec);
    if (ec) return Fail("rotate " + log.string() + ": " + ec.message());
  }
  return platform::RedirectStderr(log, 0600);
}

agentService::agentService(std::vector<std::string> args, fs::path dir, RunFn run, Clock now)
    : args_(std::move(args)), dir_(std::move(dir)), run_(std::move(run)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

void agentService::Push(Event e) {
  std::lock_guard lock(mu_);
  events_.push_back(e);
  cv_.notify_all();
}

agentService::Event agentService::Pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !events_.empty(); });
  Event e = events_.front();
  events_.pop_front();
  return e;
}

void agentService::Control(ServiceControl request) { Push(Event{.request = request}); }

int agentService::Execute(platform::ServiceStatusSink& status) {
  status.Report({.state = ServiceState::kStartPending});
  Ctx cancel = Ctx::WithCancel(Ctx::Background());
  std::thread agent([this, cancel] { Push(Event{.agent_ended = true, .code = run_(cancel, args_)}); });
  platform::ServiceStatusReport current{.state = ServiceState::kRunning, .accepts_stop = true};
  status.Report(current);

  for (bool stopping = false; !stopping;) {
    Event e = Pop();
    if (e.agent_ended) {
      // The agent ended by itself: its code is the service's, and a non-zero one restarts the service.
      agent.join();
      return e.code;
    }
    switch (e.request) {
      case ServiceControl::kInterrogate:
        status.Report(current);
        break;
      case ServiceControl::kStop:
        // Someone stopped protection on purpose: the next run reports it.
        (void)markStopped(dir_, now_());
        stopping = true;
        break;
      case ServiceControl::kShutdown:
        stopping = true;
        break;
      case ServiceControl::kOther:
        break;
    }
  }

  current = {.state = ServiceState::kStopPending, .wait_hint = kStopWaitHint};
  status.Report(current);
  cancel.Cancel();
  for (;;) {
    Event e = Pop();
    if (e.agent_ended) {
      agent.join();
      return e.code;
    }
    if (e.request == ServiceControl::kInterrogate) status.Report(current);
  }
}

std::optional<int> runAsService(std::span<const std::string> args) {
  if (!platform::StartedByServiceManager()) return std::nullopt;
  // When the log cannot be opened, the lines go to the standard error the process was given.
  auto log = OpenServiceLog(AgentDirOf(configPath(args)));
  agentService service(std::vector<std::string>(args.begin(), args.end()), AgentDirOf(configPath(args)), run);
  auto code = platform::RunService(kServiceName, service);
  if (!code) {
    std::cerr << "service: " << code.error().text() << "\n";
    return 1;
  }
  return *code;
}

}  // namespace ambertide::agent
