// The service host: what the process does when the service manager starts it as the agent's service. It
// sends standard error (the supervisor's and the agent child's log lines) to "agent.log" in the agent
// directory, moving a log over 10 MiB aside first, and runs the agent under a control handler that reports
// the service's states, writes the service-stopped marker on an explicit stop (not at shutdown), and
// stops the agent through its cancellation.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/time.h"
#include "platform/services.h"
#include "platform/stderr_redirect.h"

namespace ambertide::agent {

inline constexpr std::string_view kServiceName = "AmbertideAgent";
inline constexpr std::string_view kServiceLogFile = "agent.log";
// A log larger than this is moved to "agent.log.1" at the next service start.
inline constexpr uintmax_t kServiceLogLimit = 10485760;

// Runs the process as the service when the service manager started it (the exit code), else nothing: the
// entry then runs the agent from the console. args: the process's arguments after the program name.
std::optional<int> runAsService(std::span<const std::string> args);

// Creates and secures dir, moves an "agent.log" larger than 10 MiB to "agent.log.1" (replacing an older
// one) and makes "agent.log" (appended to, owner read/write only) the standard error while the result lives.
Result<std::unique_ptr<platform::StderrRedirect>> OpenServiceLog(const std::filesystem::path& dir);

// The service control handler around the agent's run.
class agentService : public platform::ServiceHandler {
 public:
  using RunFn = std::function<int(const Ctx& cancel, std::span<const std::string> args)>;
  using Clock = std::function<SystemTime()>;

  // args: the process's own arguments (not those the service manager hands the handler); dir: the agent
  // directory, where the service-stopped marker goes.
  agentService(std::vector<std::string> args, std::filesystem::path dir, RunFn run, Clock now = nullptr);

  int Execute(platform::ServiceStatusSink& status) override;
  void Control(platform::ServiceControl request) override;

 private:
  struct Event {
    bool agent_ended = false;
    int code = 0;
    platform::ServiceControl request = platform::ServiceControl::kOther;
  };
  void Push(Event e);
  Event Pop();

  std::vector<std::string> args_;
  std::filesystem::path dir_;
  RunFn run_;
  Clock now_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
};

}  // namespace ambertide::agent
