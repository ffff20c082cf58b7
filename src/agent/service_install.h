// "install-service" and "uninstall-service": create or update the agent's service (automatic start, the
// running executable with "-system-proxy", restart after 1 s on every failure) and start it; stop it,
// wait until it is stopped and its process has ended, and delete it. The waits tolerate a service
// manager that is still finishing an earlier deletion.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/child_process.h"
#include "platform/services.h"

namespace ambertide::agent {

inline constexpr std::string_view kServiceDisplayName = "Ambertide Agent";
inline constexpr std::string_view kServiceDescription =
    "Steers this device's AI traffic to Ambertide, where prompts are masked.";
inline constexpr ErrorId kErrServiceStopTimeout{"the service did not stop within 30 s"};

// "install-service" and "uninstall-service" with the arguments after the name: flag set with -no-start;
// "<name>: done" on standard output and 0, or "<name>: <error>" on standard error and 1.
int runServiceCommand(std::string_view name, std::span<const std::string> args);
int InstallServiceCommand(std::span<const std::string> args);
int UninstallServiceCommand(std::span<const std::string> args);

Status installService(bool start);
Status uninstallService();

// What installation and removal depend on, replaceable in tests.
struct ServiceDeps {
  std::function<Result<std::filesystem::path>()> executable;  // symbolic links resolved
  std::function<Result<std::unique_ptr<platform::ServiceManager>>()> connect;
  std::function<Result<std::unique_ptr<platform::ProcessWaiter>>(int64_t pid)> open_process;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
};
ServiceDeps SystemServiceDeps();
platform::ServiceDefinition ServiceDefinitionFor(const std::filesystem::path& executable);
Status installService(const ServiceDeps& deps, bool start);
Status uninstallService(const ServiceDeps& deps);

}  // namespace ambertide::agent
