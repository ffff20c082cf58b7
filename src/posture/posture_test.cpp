#include "posture/posture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "securedir/test_dir.h"

namespace ambertide::posture {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kBdeHeader =
    "BitLocker Drive Encryption: Configuration Tool version 10.0.22621\r\n"
    "Copyright (C) 2013 Microsoft Corporation. All rights reserved.\r\n"
    "\r\n"
    "Volume C: [Windows]\r\n"
    "[OS Volume]\r\n"
    "\r\n";

std::string BdeVolume(std::string_view conversion, std::string_view method, std::string_view protection) {
  std::string out(kBdeHeader);
  out += "    Size:                 475.69 GB\r\n";
  out += "    BitLocker Version:    2.0\r\n";
  out += "    Conversion Status:    " + std::string(conversion) + "\r\n";
  out += "    Percentage Encrypted: 100.0%\r\n";
  out += "    Encryption Method:    " + std::string(method) + "\r\n";
  out += "    Protection Status:    " + std::string(protection) + "\r\n";
  out += "    Lock Status:          Unlocked\r\n";
  out += "    Identification Field: Unknown\r\n";
  out += "    Key Protectors:\r\n        TPM\r\n        Numerical Password\r\n\r\n";
  return out;
}

constexpr std::string_view kBdeDenied =
    "BitLocker Drive Encryption: Configuration Tool version 10.0.22621\r\n"
    "Copyright (C) 2013 Microsoft Corporation. All rights reserved.\r\n"
    "\r\n"
    "ERROR: An attempt to access a required resource was denied.\r\n"
    "Check that you have administrative rights on the computer.\r\n";

std::string Netsh(std::string_view domain, std::string_view priv, std::string_view pub) {
  std::string out = "\r\n";
  const std::pair<std::string_view, std::string_view> profiles[] = {
      {"Domain", domain}, {"Private", priv}, {"Public", pub}};
  for (const auto& [name, state] : profiles) {
    out += std::string(name) + " Profile Settings: \r\n";
    out += "----------------------------------------------------------------------\r\n";
    out += "State                                 " + std::string(state) + "\r\n\r\n";
  }
  out += "Ok.\r\n\r\n";
  return out;
}

TEST(ManageBdeTest, ProtectionStatusDecides) {
  struct Case {
    std::string name;
    ProgramResult run;
    std::optional<bool> encrypted;
  };
  const std::vector<Case> cases = {
      {"on", {0, BdeVolume("Used Space Only Encrypted", "XTS-AES 128", "Protection On")}, true},
      {"off", {0, BdeVolume("Fully Decrypted", "None", "Protection Off")}, false},
      {"suspended",
       {0, BdeVolume("Fully Encrypted", "XTS-AES 256", "Protection Off (1 reboots left)")},
       false},
      {"denied, with output", {-2147024891, std::string(kBdeDenied)}, std::nullopt},
      {"failed, status printed", {1, BdeVolume("Fully Encrypted", "XTS-AES 128", "Protection On")}, true},
      {"failed without output", {-1, ""}, std::nullopt},
      {"succeeded without output", {0, ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FromProgram(c.run, ParseManageBde), c.encrypted);
  }
  EXPECT_THAT(ManageBdeCommand(), ElementsAre("manage-bde", "-status", "C:"));
}

TEST(NetshTest, AllProfilesMustBeOn) {
  struct Case {
    std::string name;
    std::string output;
    std::optional<bool> on;
  };
  const std::vector<Case> cases = {
      {"all on", Netsh("ON", "ON", "ON"), true},
      {"public off", Netsh("ON", "ON", "OFF"), false},
      {"domain off", Netsh("OFF", "ON", "ON"), false},
      {"lower case", "state on\nSTATE On\n", true},
      {"unexpected word", Netsh("ON", "NotConfigured", "ON"), false},
      {"no state lines", "The requested operation requires elevation (Run as administrator).\r\n",
       std::nullopt},
      {"state with more words",
       "State of the profile: ON\r\nFirewall Policy   BlockInbound,AllowOutbound\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FromProgram({0, c.output}, ParseFirewallState), c.on);
  }
  EXPECT_THAT(NetshFirewallCommand(), ElementsAre("netsh", "advfirewall", "show", "allprofiles", "state"));
}

TEST(OsVersionTest, BuildsOneCleanLine) {
  struct Case {
    std::string product, display, build, want;
  };
  const std::vector<Case> cases = {
      {"Windows 10 Pro", "23H2", "22631", "Windows 11 Pro 23H2 (22631)"},
      {"Windows 10 Enterprise", "22H2", "19045", "Windows 10 Enterprise 22H2 (19045)"},
      {"Windows 10 Pro", "21H2", "22000", "Windows 11 Pro 21H2 (22000)"},
      {"Windows 10 Pro", "21H2", "21999", "Windows 10 Pro 21H2 (21999)"},
      {"Windows 10 Pro", "", "22631.1", "Windows 10 Pro  (22631.1)"},
      {"Windows Server 2022 Datacenter", "21H2", "20348", "Windows Server 2022 Datacenter 21H2 (20348)"},
      {"  Windows 10 Home\t", "22H2", "19045", "Windows 10 Home 22H2 (19045)"},
      {"Windows 10 Pro\x01\xc2\xae", "23H2", "22631", "Windows 11 Pro 23H2 (22631)"},
      {std::string(120, 'W'), "23H2", "22631", std::string(100, 'W')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.product);
    EXPECT_EQ(OsVersion(c.product, c.display, c.build), c.want);
  }
}

TEST(PostureTest, JsonKeepsEveryFlagAndOmitsAnEmptyVersion) {
  Posture unknown;
  EXPECT_EQ(unknown.Json(),
            R"({"disk_encrypted":null,"firewall_on":null,"mdm_managed":null,"screen_lock":null,"edr":[]})");
  Posture known{.os_version = "Windows 11 Pro 23H2 (22631)",
                .disk_encrypted = true,
                .firewall_on = false,
                .mdm_managed = true,
                .screen_lock = false,
                .edr = {"Microsoft Defender for Endpoint"}};
  EXPECT_EQ(known.Json(),
            R"j({"os_version":"Windows 11 Pro 23H2 (22631)","disk_encrypted":true,"firewall_on":false,)j"
            R"("mdm_managed":true,"screen_lock":false,"edr":["Microsoft Defender for Endpoint"]})");
}

TEST(PostureTest, EqualComparesEveryMember) {
  const Posture base{.os_version = "v", .disk_encrypted = true, .firewall_on = true, .edr = {"A"}};
  std::vector<Posture> others(7, base);
  others[0].os_version = "w";
  others[1].disk_encrypted = false;
  others[2].firewall_on = std::nullopt;
  others[3].mdm_managed = false;
  others[4].screen_lock = true;
  others[5].edr = {};
  others[6].edr = {"A", "B"};
  EXPECT_TRUE(base.Equal(Posture(base)));
  for (size_t i = 0; i < others.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(base.Equal(others[i]));
  }
}

// A registry in memory: key path -> value name -> value; listed keys exist even without values.
class MapReader : public RegistryReader {
 public:
  std::map<std::string, std::map<std::string, platform::RegistryValue>> keys;
  bool can_list = true;

  Result<bool> KeyExists(std::string_view path) const override { return keys.contains(std::string(path)); }
  Result<std::optional<platform::RegistryValue>> Get(std::string_view path,
                                                     std::string_view name) const override {
    auto k = keys.find(std::string(path));
    if (k == keys.end()) return std::nullopt;
    auto v = k->second.find(std::string(name));
    if (v == k->second.end()) return std::nullopt;
    return v->second;
  }
  Result<std::vector<std::string>> SubKeys(std::string_view path) const override {
    if (!can_list || !keys.contains(std::string(path))) return Fail("cannot open " + std::string(path));
    std::vector<std::string> out;
    std::string prefix = std::string(path) + "\\";
    for (const auto& [p, values] : keys) {
      if (p.starts_with(prefix) && p.find('\\', prefix.size()) == std::string::npos) {
        out.push_back(p.substr(prefix.size()));
      }
    }
    return out;
  }
};

class RecordingRunner : public ProgramRunner {
 public:
  std::map<std::string, ProgramResult> answers;  // by program name
  std::vector<std::vector<std::string>> runs;
  std::vector<std::chrono::milliseconds> timeouts;
  std::vector<Capture> captures;

  ProgramResult Run(const Ctx&, const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                    Capture capture) override {
    runs.push_back(argv);
    timeouts.push_back(timeout);
    captures.push_back(capture);
    auto it = answers.find(argv.at(0));
    return it == answers.end() ? ProgramResult{} : it->second;
  }
};

std::string Enrollment(std::string_view id) { return std::string(kEnrollmentsKey) + "\\" + std::string(id); }

TEST(CollectTest, RunsEveryProbe) {
  MapReader reg;
  reg.keys[std::string(kCurrentVersionKey)] = {{"ProductName", platform::RegistryValue::Sz("Windows 10 Pro")},
                                               {"DisplayVersion", platform::RegistryValue::Sz("23H2")},
                                               {"CurrentBuild", platform::RegistryValue::Sz("22631")}};
  reg.keys[std::string(kEnrollmentsKey)] = {};
  reg.keys[Enrollment("Context")] = {};
  reg.keys[Enrollment("{0A1B}")] = {{"ProviderID", platform::RegistryValue::Sz("MS DM Server")}};
  reg.keys[std::string(kSystemPoliciesKey)] = {
      {"InactivityTimeoutSecs", platform::RegistryValue::Dword(900)}};
  reg.keys[std::string(kServicesKey) + "\\Sense"] = {};
  reg.keys[std::string(kServicesKey) + "\\CSFalconService"] = {};
  RecordingRunner runner;
  runner.answers["manage-bde"] = {0, BdeVolume("Fully Encrypted", "XTS-AES 128", "Protection On")};
  runner.answers["netsh"] = {0, Netsh("ON", "ON", "OFF")};

  Posture p = Collect(Ctx::Background(), reg, runner);
  EXPECT_EQ(p.Json(),
            R"j({"os_version":"Windows 11 Pro 23H2 (22631)","disk_encrypted":true,"firewall_on":false,)j"
            R"("mdm_managed":true,"screen_lock":true,)"
            R"("edr":["CrowdStrike Falcon","Microsoft Defender for Endpoint"]})");
  EXPECT_THAT(runner.runs, ElementsAre(ManageBdeCommand(), NetshFirewallCommand()));
  EXPECT_THAT(runner.timeouts, ElementsAre(std::chrono::seconds(20), std::chrono::seconds(20)));
  EXPECT_THAT(runner.captures, ElementsAre(Capture::kCombined, Capture::kCombined));
}

TEST(CollectTest, RegistryProbesAnswerNullWhenTheyFindNothing) {
  MapReader reg;
  EXPECT_EQ(ReadOsVersion(reg), "");
  EXPECT_EQ(ReadMdmManaged(reg), std::nullopt);
  EXPECT_EQ(ReadScreenLock(reg), std::nullopt);
  EXPECT_THAT(ReadEdr(reg), IsEmpty());

  // Enrollments without a provider: not managed. A lock timeout of 0, or one stored as text, says no /
  // nothing.
  reg.keys[std::string(kEnrollmentsKey)] = {};
  reg.keys[Enrollment("Context")] = {};
  reg.keys[Enrollment("{0A1B}")] = {{"ProviderID", platform::RegistryValue::Sz("")}};
  reg.keys[Enrollment("{0C2D}")] = {{"ProviderID", platform::RegistryValue::Dword(1)}};
  EXPECT_EQ(ReadMdmManaged(reg), false);
  reg.can_list = false;
  EXPECT_EQ(ReadMdmManaged(reg), std::nullopt);

  reg.keys[std::string(kSystemPoliciesKey)] = {{"InactivityTimeoutSecs", platform::RegistryValue::Dword(0)}};
  EXPECT_EQ(ReadScreenLock(reg), false);
  reg.keys[std::string(kSystemPoliciesKey)] = {{"InactivityTimeoutSecs", platform::RegistryValue::Sz("900")}};
  EXPECT_EQ(ReadScreenLock(reg), std::nullopt);
}

// On a machine without the Windows tools the probes answer from the registry stand-in alone.
TEST(CollectTest, AnswersFromTheRegistryStandIn) {
  TestDir root;
  WriteAll(root.path() / "registry.json", R"({"HKLM": {"64": {
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion": {
      "ProductName": {"kind": "sz", "str": "Windows 10 Enterprise"},
      "DisplayVersion": {"kind": "sz", "str": "22H2"},
      "CurrentBuild": {"kind": "sz", "str": "19045"}
    },
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System": {
      "InactivityTimeoutSecs": {"kind": "dword", "dword": 600}
    },
    "SYSTEM\\CurrentControlSet\\Services\\SentinelAgent": {"Start": {"kind": "dword", "dword": 2}},
    "SYSTEM\\CurrentControlSet\\Services\\xagt": {"ImagePath": {"kind": "expand_sz", "str": "xagt.exe"}},
    "SYSTEM\\CurrentControlSet\\Services\\Spooler": {"Start": {"kind": "dword", "dword": 2}},
    "SOFTWARE\\Microsoft\\Enrollments\\{0A1B}\\Status": {"Code": {"kind": "dword", "dword": 0}},
    "SOFTWARE\\Microsoft\\Enrollments\\{5E6F}": {"ProviderID": {"kind": "sz", "str": "MS DM Server"}}
  }}})");
  auto registry = platform::OpenFileRegistry(root.path());
  auto reader = ReaderOf(*registry);
  EXPECT_EQ(
      Collect(Ctx::Background(), *reader, NoPrograms()).Json(),
      R"j({"os_version":"Windows 10 Enterprise 22H2 (19045)","disk_encrypted":null,"firewall_on":null,)j"
      R"("mdm_managed":true,"screen_lock":true,"edr":["SentinelOne","Trellix"]})");

  // Enrollments whose subkeys name no provider: not managed.
  ASSERT_TRUE(registry->DeleteKey({platform::RegRoot::kLocalMachine, platform::RegView::k64,
                                   "SOFTWARE\\Microsoft\\Enrollments\\{5E6F}"}));
  EXPECT_EQ(ReadMdmManaged(*reader), false);

  TestDir empty;
  auto nothing = platform::OpenFileRegistry(empty.path());
  EXPECT_EQ(Collect(Ctx::Background(), *ReaderOf(*nothing), NoPrograms()).Json(),
            R"({"disk_encrypted":null,"firewall_on":null,"mdm_managed":null,"screen_lock":null,"edr":[]})");
}

TEST(ReporterTest, SendsFirstChangedAndEveryFifteenMinutes) {
  using namespace std::chrono_literals;
  struct Step {
    std::chrono::minutes at;  // since the start
    std::string collected;    // os_version the next collection finds
    bool collects;
    bool sends;
  };
  const std::vector<Step> steps = {
      {0min, "a", true, true},     // first heartbeat
      {5min, "a", false, false},   // nothing new, recently sent
      {14min, "b", false, false},  // a change is not seen before the next collection
      {15min, "b", true, true},    // collected, changed
      {20min, "b", false, false}, {30min, "b", true, true},  // unchanged, but 15 minutes since sent
      {31min, "c", false, false}, {44min, "c", false, false}, {45min, "c", true, true},
  };
  std::chrono::steady_clock::time_point start{};
  std::chrono::steady_clock::time_point now = start;
  std::string next;
  int collections = 0;
  Reporter reporter(
      [&](const Ctx&) {
        ++collections;
        return Posture{.os_version = next};
      },
      [&] { return now; });
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    now = start + s.at;
    next = s.collected;
    int before = collections;
    auto got = reporter.Next(Ctx::Background());
    EXPECT_EQ(collections - before, s.collects ? 1 : 0);
    ASSERT_EQ(got.has_value(), s.sends);
    if (got) {
      EXPECT_EQ(got->os_version, s.collected);
    }
  }
}

}  // namespace
}  // namespace ambertide::posture
