// The device's security posture for the heartbeat: Windows version, BitLocker on C:, Windows Firewall in all
// profiles, MDM enrollment, an inactivity lock and the endpoint detection and response products present.
// Every probe answers on its own and a probe that finds no answer gives null (an empty text for the
// version), so a probe never fails the heartbeat. The Reporter decides when a posture is worth sending.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "platform/registry.h"
#include "posture/program_runner.h"

namespace ambertide::posture {

struct Posture {
  std::string os_version;  // omitted from JSON when empty
  std::optional<bool> disk_encrypted;
  std::optional<bool> firewall_on;
  std::optional<bool> mdm_managed;
  std::optional<bool> screen_lock;
  std::vector<std::string> edr;  // product names, sorted; always written, [] when none

  bool Equal(const Posture& other) const;
  // {"os_version", "disk_encrypted", "firewall_on", "mdm_managed", "screen_lock", "edr"} in this order.
  void Write(json::Writer& w) const;
  std::string Json() const;
};

// Keys read in the 64-bit view of HKEY_LOCAL_MACHINE.
inline constexpr std::string_view kCurrentVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
inline constexpr std::string_view kEnrollmentsKey = "SOFTWARE\\Microsoft\\Enrollments";
inline constexpr std::string_view kSystemPoliciesKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
inline constexpr std::string_view kServicesKey = "SYSTEM\\CurrentControlSet\\Services";

// An EDR product is present when its service's key exists below kServicesKey.
struct EdrProduct {
  std::string_view service;
  std::string_view name;
};
inline constexpr EdrProduct kEdrProducts[] = {
    {"CSFalconService", "CrowdStrike Falcon"},
    {"SentinelAgent", "SentinelOne"},
    {"Sense", "Microsoft Defender for Endpoint"},
    {"SophosHealth", "Sophos"},
    {"CylanceSvc", "Cylance"},
    {"CbDefense", "VMware Carbon Black"},
    {"xagt", "Trellix"},
    {"TmCCSF", "Trend Micro"},
};

// manage-bde and netsh may take long on a busy machine; past this they count as failed.
inline constexpr std::chrono::seconds kProgramTimeout{20};

// The registry questions the probes ask, all in HKLM's 64-bit view. Errors mean "no answer".
class RegistryReader {
 public:
  virtual ~RegistryReader() = default;
  // Whether the key can be opened for reading.
  virtual Result<bool> KeyExists(std::string_view path) const = 0;
  // The value; nullopt when the key or the value is missing.
  virtual Result<std::optional<platform::RegistryValue>> Get(std::string_view path,
                                                             std::string_view name) const = 0;
  // The names of the key's direct subkeys; an error when the key cannot be opened or listed.
  virtual Result<std::vector<std::string>> SubKeys(std::string_view path) const = 0;
};

// The probes' view of a platform registry (HKLM, 64-bit view).
std::unique_ptr<RegistryReader> ReaderOf(const platform::Registry& reg);

// ProductName, DisplayVersion and CurrentBuild as one line: "Windows 11 Pro 23H2 (22631)". Windows 11
// still calls itself "Windows 10" in ProductName, so builds from 22000 on are renamed. Trimmed, reduced to
// printable ASCII and cut to 100 bytes.
std::string OsVersion(std::string_view product_name, std::string_view display_version,
                      std::string_view current_build);

// The command lines of the two tools.
std::vector<std::string> ManageBdeCommand();
std::vector<std::string> NetshFirewallCommand();

// "Protection Status:" of `manage-bde -status C:`: true for "Protection On"; null without such a line.
std::optional<bool> ParseManageBde(std::string_view output);
// The "State ON|OFF" lines of `netsh advfirewall show allprofiles state`: true when all say ON, false at
// the first other word, null without any.
std::optional<bool> ParseFirewallState(std::string_view output);
// A tool's answer: null when it failed without any output, otherwise what the parser makes of the output
// (a tool may fail and still print its status).
std::optional<bool> FromProgram(const ProgramResult& run, std::optional<bool> (*parse)(std::string_view));

// The registry probes.
std::string ReadOsVersion(const RegistryReader& reg);
std::optional<bool> ReadMdmManaged(const RegistryReader& reg);
std::optional<bool> ReadScreenLock(const RegistryReader& reg);
std::vector<std::string> ReadEdr(const RegistryReader& reg);

// Runs every probe. Blocking (up to twice kProgramTimeout): for a blocking thread.
Posture Collect(const Ctx& ctx, const RegistryReader& reg, ProgramRunner& programs);

// Decides which heartbeat carries a posture: collected at most every 15 minutes, sent with the first
// heartbeat, with the first one after a change was seen, and at least every 15 minutes otherwise.
class Reporter {
 public:
  using CollectFn = std::function<Posture(const Ctx&)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::minutes kInterval{15};

  // An empty clock means the steady clock.
  explicit Reporter(CollectFn collect, Clock now = {});

  // The posture to send with this heartbeat, or nullopt to leave it out. Collection runs under the
  // reporter's mutex; only the heartbeat task calls this.
  std::optional<Posture> Next(const Ctx& ctx);

 private:
  const CollectFn collect_;
  const Clock now_;

  std::mutex mu_;
  std::optional<Posture> last_;
  std::chrono::steady_clock::time_point at_{};    // when last_ was collected
  std::chrono::steady_clock::time_point sent_{};  // when last sent
  bool changed_ = false;
  bool not_first_ = false;
};

}  // namespace ambertide::posture
