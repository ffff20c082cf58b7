// The machine's service manager, as the agent's service host and its "install-service" and
// "uninstall-service" commands use it: whether this process was started as a service, running as one (a
// handler that reports its state and receives stop and shutdown requests), and creating, configuring,
// starting, stopping, querying and deleting a service. On Windows this is the service control manager; on
// Linux it is systemd (a unit file, systemctl, the notification socket).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ambertide::platform {

// Fixed answers of the service manager that the callers act on (Windows errors 1060, 1062 and 1072).
inline constexpr ErrorId kErrServiceDoesNotExist{
    "the specified service does not exist as an installed service"};
inline constexpr ErrorId kErrServiceNotActive{"the service has not been started"};
inline constexpr ErrorId kErrServiceMarkedForDelete{"the specified service has been marked for deletion"};

// The name of this operating system, for records that say where something happened ("windows", "linux").
std::string_view OsName();

// ---------------------------------------------------------------------------------------------------------
// Running as a service

// Whether the service manager started this process as a service's own process (not as a child of one).
bool StartedByServiceManager();

enum class ServiceState { kStopped, kStartPending, kStopPending, kRunning };

enum class ServiceControl {
  kInterrogate,  // report the current status again
  kStop,         // an administrator (or a program) stops the service
  kShutdown,     // the system shuts down
  kOther,
};

struct ServiceStatusReport {
  ServiceState state = ServiceState::kStopped;
  bool accepts_stop = false;  // stop and shutdown
  std::chrono::milliseconds wait_hint{0};
};

class ServiceStatusSink {
 public:
  virtual ~ServiceStatusSink() = default;
  virtual void Report(const ServiceStatusReport& status) = 0;
};

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Runs the service until it ends and returns its exit code; reports its states through status.
  virtual int Execute(ServiceStatusSink& status) = 0;
  // A request of the service manager, delivered on another thread while Execute runs; must not block.
  virtual void Control(ServiceControl request) = 0;
};

// Runs this process as the service name with handler; returns the handler's exit code once it ended, or
// an error when the process could not run as a service.
Result<int> RunService(std::string_view name, ServiceHandler& handler);

// ---------------------------------------------------------------------------------------------------------
// Installing

struct ServiceDefinition {
  std::string name;
  std::string display_name;
  std::string description;
  std::filesystem::path program;  // the executable
  std::vector<std::string> args;  // after the program
  // Started automatically at boot, as the system account, in a process of its own.
  // Recovery: restart restart_count times after restart_delay each; the failure count resets after
  // reset_period; a stop with a non-zero exit code counts as a failure.
  int restart_count = 3;
  std::chrono::milliseconds restart_delay{1000};
  std::chrono::seconds reset_period{86400};
};

struct ServiceStatus {
  ServiceState state = ServiceState::kStopped;
  int64_t pid = 0;  // 0 when no process runs
};

// An open service. Blocking calls; for command-line tools and worker threads.
class Service {
 public:
  virtual ~Service() = default;
  // Sets the program and arguments, the display name, the description and the automatic start of def and
  // keeps every other setting of the service.
  virtual Status Update(const ServiceDefinition& def) = 0;
  // Sets the recovery of def (restarts on failure, also after a stop with a non-zero exit code).
  virtual Status SetRecovery(const ServiceDefinition& def) = 0;
  virtual Result<ServiceStatus> Query() = 0;
  virtual Status Start() = 0;
  // Asks the service to stop and returns at once; kErrServiceNotActive when it is not running.
  virtual Status Stop() = 0;
  virtual Status Delete() = 0;
};

// A connection to the service manager.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // kErrServiceDoesNotExist when there is no such service.
  virtual Result<std::unique_ptr<Service>> Open(std::string_view name) = 0;
  virtual Result<std::unique_ptr<Service>> Create(const ServiceDefinition& def) = 0;
};

Result<std::unique_ptr<ServiceManager>> ConnectServiceManager();

}  // namespace ambertide::platform
