// Diagnostics bundles: a zip with a short README, a summary of the agent's state (status, steered hosts,
// listen address, a network summary without addresses) and the last 24 hours of its log, every entry
// scrubbed. Support reports carry one when the user agrees; administrators ask for one through the
// heartbeat. Building is plain blocking work: run it on a worker thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/time.h"
#include "diag/scrubber.h"
#include "platform/interfaces.h"

namespace ambertide::diag {

inline constexpr std::string_view kReadmeName = "README.txt";
inline constexpr std::string_view kSummaryName = "diagnostics.json";
inline constexpr std::string_view kLogName = "logs/agent.log";

// The README, eight lines of 425 bytes.
extern const std::string_view kReadme;

inline constexpr size_t kMaxLogTail = 16777216;     // bytes of the log file read, from its end
inline constexpr size_t kMaxBundle = 20971520;      // bytes of the finished archive
inline constexpr size_t kContentBudget = 20905559;  // 20 MiB less 64 KiB less the README
inline constexpr std::chrono::hours kLogWindow{24};

// One interface of the network summary.
struct Interface {
  std::string name;
  bool up = false;
  bool ipv4 = false;
  bool ipv6 = false;
};

using InterfaceLister = std::function<Result<std::vector<platform::InterfaceSummary>>()>;

struct BundleInput {
  // The agent's status record without its end-user messages, as JSON; empty writes null.
  std::string status_json;
  std::vector<std::string> steered_hosts;  // the configuration's host entries
  std::string listen;                      // the configured listen address
  const LogRing* ring = nullptr;           // used when the log file gives nothing
  std::filesystem::path log_file;          // "agent.log"; empty: none
  Scrubber scrubber;
  std::optional<SystemTime> now;  // the bundle's time; none: the clock
  InterfaceLister interfaces;     // none: the machine's interfaces
  size_t max_bytes = kMaxBundle;  // the largest archive (tests lower it)
};

// The bundle's zip bytes. Errors: "diag: status: <cause>" for a status that is not JSON,
// "diag: bundle is <n> bytes" for an archive over max_bytes, "diag: zip: <cause>".
Result<std::string> Build(const BundleInput& in);
Result<std::string> Build(std::string_view status_json, const std::vector<std::string>& steered_hosts,
                          std::string_view listen, const LogRing* ring, const std::filesystem::path& log_file,
                          const Scrubber& scrubber, std::optional<SystemTime> now = std::nullopt);

// ---- the steps, exposed for tests ----

// The summary object, two-space indented, keys in byte order.
Result<std::string> Summary(const BundleInput& in, SystemTime now);
// Interfaces that are not loopback, without addresses.
std::vector<Interface> NetworkSummary(const std::vector<platform::InterfaceSummary>& all);
// At most the last max_bytes of the file; when the file is longer, without its partial first line.
// Empty for a missing or unreadable file.
std::string ReadLogTail(const std::filesystem::path& path, size_t max_bytes = kMaxLogTail);
// The lines whose JSON "time" is not before since (lines without one stay), each ending in a line feed,
// oldest dropped until they total at most budget bytes.
std::string RecentLines(std::string_view log, SystemTime since, size_t budget);

}  // namespace ambertide::diag
