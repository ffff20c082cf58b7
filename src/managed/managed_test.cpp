#include "managed/managed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace ambertide::managed {
namespace {

namespace fs = std::filesystem;
using platform::RegistryValue;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Each test gets its own machine root with a real file-backed registry.
class MachineRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("managed-test-" + std::to_string(std::random_device{}()));
    reg_ = platform::OpenFileRegistry(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  void SetPolicy(std::string_view name, const RegistryValue& v) { Set(kPolicyKey, name, v); }
  void SetInstaller(std::string_view name, const RegistryValue& v) { Set(kInstallerKey, name, v); }
  void Set(std::string_view key, std::string_view name, const RegistryValue& v) {
    auto st =
        reg_->Set({platform::RegRoot::kLocalMachine, platform::RegView::k64, std::string(key)}, name, v);
    ASSERT_TRUE(st) << st.error().text();
  }

  fs::path root_;
  std::unique_ptr<platform::Registry> reg_;
};

TEST(Merge, FieldRules) {
  struct Case {
    std::string name;
    Values policy;
    Values installer;
    Settings want;
  };
  const Case cases[] = {
      {"policy wins over installer",
       {{"Server", "https://policy"}, {"FailMode", "closed"}},
       {{"Server", "https://installer"}, {"EnrollmentToken", "tok"}, {"FailMode", "open"}},
       {.Server = "https://policy", .EnrollmentToken = "tok", .FailMode = "closed"}},
      {"blank policy value does not hide the installer's",
       {{"Server", "   "}, {"Organization", "\t"}},
       {{"Server", " https://installer "}, {"Organization", "acme"}},
       {.Server = "https://installer", .Organization = "acme"}},
      {"policy dword 1 is true",
       {{"StrictEnforcement", "1"}, {"TrustCA", "1"}},
       {},
       {.TrustCA = true, .StrictEnforcement = true}},
      {"installer TRUE is true",
       {},
       {{"StrictEnforcement", "TRUE"}, {"TrustCA", " true "}},
       {.TrustCA = true, .StrictEnforcement = true}},
      {"yes, 2 and 0 are false", {{"StrictEnforcement", "yes"}, {"TrustCA", "2"}}, {{"TrustCA", "1"}}, {}},
      {"policy 0 is non-empty and wins", {{"StrictEnforcement", "0"}}, {{"StrictEnforcement", "1"}}, {}},
      {"one leading @ leaves the domain",
       {{"UserDomain", " @@example.com"}},
       {},
       {.UserDomain = "@example.com"}},
      {"domain without @", {}, {{"UserDomain", "example.com"}}, {.UserDomain = "example.com"}},
      {"value names map to fields",
       {{"MdmDeviceId", "mdm-1"}, {"UpstreamProxy", "http://corp:8080"}, {"AuthIssuer", "https://id"}},
       {{"DeviceGroup", "a,b"}, {"UpdateURL", "https://u"}, {"MdmDeviceID", "wrong case is another name"}},
       {.UpdateURL = "https://u",
        .AuthIssuer = "https://id",
        .MdmDeviceID = "mdm-1",
        .UpstreamProxy = "http://corp:8080",
        .DeviceGroup = "a,b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Merge(c.policy, c.installer), c.want) << c.name;
  }
}

TEST(Settings, GroupsKeepTenPartsOfOneTo64Bytes) {
  struct Case {
    std::string device_group;
    std::vector<std::string> want;
  };
  std::string long64(64, 'g');
  std::string long65(65, 'h');
  const Case cases[] = {
      {"", {}},
      {" , ,", {}},
      {" eng , sales ", {"eng", "sales"}},
      {"g1,g2,,g3,g4,g5,g6,g7,g8,g9,g10,g11,g12",
       {"g1", "g2", "g3", "g4", "g5", "g6", "g7", "g8", "g9", "g10"}},
      {long65 + "," + long64 + ",x", {long64, "x"}},
  };
  for (const auto& c : cases) {
    Settings s{.DeviceGroup = c.device_group};
    EXPECT_EQ(s.Groups(), c.want) << c.device_group;
  }
}

TEST(Settings, ReadyNeedsServerAndToken) {
  EXPECT_TRUE((Settings{.Server = "https://p", .EnrollmentToken = "t"}).Ready());
  EXPECT_FALSE((Settings{.Server = "https://p"}).Ready());
  EXPECT_FALSE((Settings{.EnrollmentToken = "t"}).Ready());
}

TEST_F(MachineRootTest, ReadWithNeitherKeyIsEmpty) {
  auto s = Read(*reg_);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(*s, Settings{});
}

TEST_F(MachineRootTest, ReadMergesBothKeysFromTheRegistry) {
  SetPolicy("StrictEnforcement", RegistryValue::Dword(1));
  SetPolicy("Server", RegistryValue::Sz("  "));
  SetPolicy("UserDomain", RegistryValue::ExpandSz("@%USERDOMAIN%"));  // read unexpanded
  SetPolicy("FailMode", RegistryValue::Binary("closed"));             // neither text nor number: ignored
  SetInstaller("Server", RegistryValue::Sz(" https://installer.example\n"));
  SetInstaller("EnrollmentToken", RegistryValue::Sz("et_123"));
  SetInstaller("FailMode", RegistryValue::Sz("open"));
  SetInstaller("TrustCA", RegistryValue::Qword(1));
  SetInstaller("DeviceGroup", RegistryValue::MultiSz({"ignored"}));
  SetInstaller("Organization", RegistryValue::Dword(4000000000u));
  // Other views and roots are not read.
  ASSERT_TRUE(reg_->Set({platform::RegRoot::kLocalMachine, platform::RegView::k32, std::string(kPolicyKey)},
                        "AuthIssuer", RegistryValue::Sz("https://32-bit")));
  ASSERT_TRUE(reg_->Set({platform::RegRoot::kCurrentUser, platform::RegView::k64, std::string(kPolicyKey)},
                        "AuthIssuer", RegistryValue::Sz("https://user")));

  auto s = Read(*reg_);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(*s, (Settings{.Server = "https://installer.example",
                          .EnrollmentToken = "et_123",
                          .FailMode = "open",
                          .TrustCA = true,
                          .StrictEnforcement = true,
                          .Organization = "4000000000",
                          .UserDomain = "%USERDOMAIN%"}));
  EXPECT_TRUE(s->Ready());
}

TEST_F(MachineRootTest, ReadKeyReportsTrimmedTextsAndDecimalNumbers) {
  SetInstaller("Server", RegistryValue::Sz("\t https://x \r\n"));
  SetInstaller("TrustCA", RegistryValue::Dword(0));
  SetInstaller("MdmDeviceId", RegistryValue::Qword(18446744073709551615ULL));
  SetInstaller("NotAManagedName", RegistryValue::Sz("x"));
  auto values = ReadKey(*reg_, kInstallerKey);
  ASSERT_TRUE(values) << values.error().text();
  EXPECT_EQ(*values,
            (Values{{"Server", "https://x"}, {"TrustCA", "0"}, {"MdmDeviceId", "18446744073709551615"}}));
}

TEST_F(MachineRootTest, ClearInstallerTokenDeletesOnlyTheToken) {
  EXPECT_TRUE(ClearInstallerToken(*reg_)) << "missing key is success";
  SetInstaller("Server", RegistryValue::Sz("https://p"));
  EXPECT_TRUE(ClearInstallerToken(*reg_)) << "missing value is success";
  SetInstaller("EnrollmentToken", RegistryValue::Sz("et_1"));
  SetPolicy("EnrollmentToken", RegistryValue::Sz("et_policy"));
  ASSERT_TRUE(ClearInstallerToken(*reg_));
  auto s = Read(*reg_).value();
  EXPECT_EQ(s.EnrollmentToken, "et_policy");
  EXPECT_THAT(ReadKey(*reg_, kInstallerKey).value(),
              ElementsAre(std::pair<const std::string, std::string>("Server", "https://p")));
}

struct Captured {
  std::vector<std::string> lines;
  Logger logger{[this](std::string_view line) { lines.emplace_back(line); }};
};

TEST_F(MachineRootTest, ReadSettingsFillsTheBuiltInDefaults) {
  Captured log;
  Settings s = readSettings(log.logger, *reg_);
  EXPECT_EQ(s,
            (Settings{.Server = std::string(kDefaultServer), .AuthIssuer = std::string(kDefaultAuthIssuer)}));
  EXPECT_THAT(log.lines, IsEmpty());

  SetInstaller("Server", RegistryValue::Sz("https://own"));
  SetPolicy("AuthIssuer", RegistryValue::Sz("https://idp/realms/x"));
  s = readSettings(log.logger, *reg_);
  EXPECT_EQ(s.Server, "https://own");
  EXPECT_EQ(s.AuthIssuer, "https://idp/realms/x");
}

TEST_F(MachineRootTest, ReadSettingsLogsARegistryErrorAndUsesDefaults) {
  SetInstaller("Server", RegistryValue::Sz("https://own"));
  fs::path file = root_ / "registry.json";
  fs::resize_file(file, fs::file_size(file) / 2);  // a torn file the registry refuses to read

  EXPECT_FALSE(Read(*reg_));
  Captured log;
  Settings s = readSettings(log.logger, *reg_);
  EXPECT_EQ(s,
            (Settings{.Server = std::string(kDefaultServer), .AuthIssuer = std::string(kDefaultAuthIssuer)}));
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_THAT(
      log.lines[0],
      HasSubstr(
          R"("level":"ERROR","msg":"managed_settings","error":"read HKLM\\SOFTWARE\\Policies\\Ambertide\\Agent: registry )"));
}

// A platform without managed settings: its error is expected and not worth a log line.
class UnsupportedRegistry : public platform::Registry {
 public:
  Result<std::optional<RegistryValue>> Get(const platform::RegKey&, std::string_view) const override {
    return Fail(kErrUnsupported);
  }
  Status Set(const platform::RegKey&, std::string_view, const RegistryValue&) override {
    return Fail(kErrUnsupported);
  }
  Status DeleteValue(const platform::RegKey&, std::string_view) override { return Fail(kErrUnsupported); }
  Status DeleteKey(const platform::RegKey&) override { return Fail(kErrUnsupported); }
  Result<std::vector<std::string>> ValueNames(const platform::RegKey&) const override {
    return Fail(kErrUnsupported);
  }
  Result<bool> KeyExists(const platform::RegKey&) const override { return Fail(kErrUnsupported); }
  Result<std::vector<std::string>> SubKeyNames(const platform::RegKey&) const override {
    return Fail(kErrUnsupported);
  }
};

TEST(ReadSettings, UnsupportedPlatformIsSilent) {
  UnsupportedRegistry reg;
  Captured log;
  Settings s = readSettings(log.logger, reg);
  EXPECT_EQ(s.Server, kDefaultServer);
  EXPECT_EQ(s.AuthIssuer, kDefaultAuthIssuer);
  EXPECT_THAT(log.lines, IsEmpty());
}

}  // namespace
}  // namespace ambertide::managed
