#include "sysproxy/wininet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/testing/test_env.h"
#include "sysproxy/connection_settings.h"

namespace ambertide::sysproxy {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::string_view kPac = "http://127.0.0.1:3129/proxy.pac";

// A registry that fails chosen operations and passes the rest to a real one.
class FailingRegistry : public platform::Registry {
 public:
  explicit FailingRegistry(platform::Registry& inner) : inner_(inner) {}
  FailingRegistry(const FailingRegistry&) = delete;

  // Writes and deletes of this value name in this view fail.
  std::string fail_write_name;
  platform::RegView fail_write_view = platform::RegView::k64;
  bool fail_reads = false;

  Result<std::optional<platform::RegistryValue>> Get(const platform::RegKey& key,
                                                     std::string_view name) const override {
    if (fail_reads) return Fail("access is denied");
    return inner_.Get(key, name);
  }
  Status Set(const platform::RegKey& key, std::string_view name, const platform::RegistryValue& v) override {
    if (FailsWrite(key, name)) return Fail("access is denied");
    return inner_.Set(key, name, v);
  }
  Status DeleteValue(const platform::RegKey& key, std::string_view name) override {
    if (FailsWrite(key, name)) return Fail("access is denied");
    return inner_.DeleteValue(key, name);
  }
  Status DeleteKey(const platform::RegKey& key) override { return inner_.DeleteKey(key); }
  Result<std::vector<std::string>> ValueNames(const platform::RegKey& key) const override {
    return inner_.ValueNames(key);
  }
  Result<bool> KeyExists(const platform::RegKey& key) const override { return inner_.KeyExists(key); }
  Result<std::vector<std::string>> SubKeyNames(const platform::RegKey& key) const override {
    return inner_.SubKeyNames(key);
  }

 private:
  bool FailsWrite(const platform::RegKey& key, std::string_view name) const {
    return name == fail_write_name && key.view == fail_write_view;
  }
  platform::Registry& inner_;
};

std::string U32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i) & 0xff);
  return s;
}

class WinINetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("sysproxy-test-" + std::to_string(std::random_device{}()));
    reg_ = platform::OpenFileRegistry(dir_ / "machine");
    state_ = dir_ / "agent" / "proxy-state.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  static RegValue Val(std::string view, std::string_view name) {
    std::string_view key = name == kProxySettingsPerUser ? kPerUserKey
                           : name == kAutoConfigURL      ? kInternetSettingsKey
                                                         : kConnectionsKey;
    return RegValue{std::move(view), std::string(key), std::string(name)};
  }
  void Put(const RegValue& v, const RegData& d) { ASSERT_TRUE(SetValue(*reg_, v, d)); }
  std::optional<RegData> Get(const RegValue& v) { return GetValue(*reg_, v).value(); }
  ConnectionSettings Blob(const RegValue& v) {
    auto d = Get(v);
    EXPECT_TRUE(d && d->kind == "binary");
    return ParseConnectionSettings(d ? d->bin : "").value_or(ConnectionSettings{});
  }
  State LoadedState() { return LoadState(state_).value(); }
  std::string StateText() {
    std::ifstream in(state_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> Ids() {
    std::vector<std::string> ids;
    for (const auto& [id, saved] : LoadedState().original) ids.push_back(id);
    return ids;
  }

  fs::path dir_;
  fs::path state_;
  std::unique_ptr<platform::Registry> reg_;
};

TEST_F(WinINetTest, CleanMachineAppliesSixValuesAndRestoreDeletesThem) {
  WinINet m(*reg_, state_);
  EXPECT_FALSE(m.Applied(kPac).value());
  ASSERT_TRUE(m.Apply(kPac));

  State st = LoadedState();
  ASSERT_EQ(st.original.size(), 6u);
  for (const auto& [id, saved] : st.original) {
    EXPECT_EQ(id, saved.value.Id());
    EXPECT_FALSE(saved.exists) << id;
    EXPECT_EQ(saved.data, std::nullopt) << id;
  }
  for (std::string view : {"64", "32"}) {
    EXPECT_EQ(Get(Val(view, kProxySettingsPerUser)), (RegData{.kind = "dword", .dword = 0}));
    EXPECT_EQ(Get(Val(view, kAutoConfigURL)), (RegData{.kind = "sz", .str = std::string(kPac)}));
    ConnectionSettings want = FreshConnectionSettings();
    want.counter = 1;
    want.flags = kFlagDirect | kFlagAutoConfigURL;
    want.auto_config_url = kPac;
    EXPECT_EQ(Blob(Val(view, kDefaultConnectionSettings)), want);
  }
  EXPECT_TRUE(m.Applied(kPac).value());
  EXPECT_FALSE(m.Applied("http://127.0.0.1:9999/proxy.pac").value());

  ASSERT_TRUE(m.Restore());
  for (const RegValue& v : m.ManagedValues()) EXPECT_EQ(Get(v), std::nullopt) << v.Id();
  EXPECT_FALSE(fs::exists(state_));
}

TEST_F(WinINetTest, StateFileFormat) {
  WinINet m(*reg_, state_);
  Put(Val("64", kAutoConfigURL), {.kind = "sz", .str = "http://wpad/x.pac"});
  ASSERT_TRUE(m.Apply(kPac));
  std::string text = StateText();
  EXPECT_EQ(text.substr(0, 60), "{\n  \"original\": {\n    \"32|SOFTWARE\\\\Microsoft\\\\Windows\\\\Curr");
  EXPECT_EQ(text.back(), '}') << "no trailing line break";
  EXPECT_THAT(text, HasSubstr(R"(
    "64|SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings|AutoConfigURL": {
      "data": {
        "kind": "sz",
        "str": "http://wpad/x.pac"
      },
      "exists": true,
      "value": {
        "key": "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
        "name": "AutoConfigURL",
        "view": "64"
      }
    },)"));
  if (platform::testing::kHasModeBits) {
    EXPECT_EQ(fs::status(state_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  if (platform::testing::kHasModeBits) {
    EXPECT_EQ(fs::status(state_.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  EXPECT_FALSE(fs::exists(state_.string() + ".tmp"));
  // Ids in byte order: per view (32 first) DefaultConnectionSettings, AutoConfigURL, ProxySettingsPerUser.
  EXPECT_THAT(Ids(),
              ElementsAre(Val("32", kDefaultConnectionSettings).Id(), Val("32", kAutoConfigURL).Id(),
                          Val("32", kProxySettingsPerUser).Id(), Val("64", kDefaultConnectionSettings).Id(),
                          Val("64", kAutoConfigURL).Id(), Val("64", kProxySettingsPerUser).Id()));
  EXPECT_EQ(EncodeState(DecodeState(text).value()), text);
}

TEST_F(WinINetTest, OtherPacIsRecordedAndPutBack) {
  const RegData other{.kind = "expand_sz", .str = "http://wpad.corp/proxy.pac"};
  Put(Val("64", kAutoConfigURL), other);
  WinINet m(*reg_, state_);
  ASSERT_TRUE(m.Apply(kPac));
  EXPECT_EQ(Get(Val("64", kAutoConfigURL)), (RegData{.kind = "sz", .str = std::string(kPac)}));
  SavedValue saved = LoadedState().original.at(Val("64", kAutoConfigURL).Id());
  EXPECT_TRUE(saved.exists);
  EXPECT_EQ(saved.data, other);

  ASSERT_TRUE(m.Restore());
  EXPECT_EQ(Get(Val("64", kAutoConfigURL)), other);
  EXPECT_EQ(Get(Val("32", kAutoConfigURL)), std::nullopt);
}

TEST_F(WinINetTest, ConnectionSettingsKeepTheirFieldsAndComeBackByteForByte) {
  std::string original = U32(70) + U32(5) + U32(kFlagDirect | kFlagAutoDetect) + U32(9) + "corp:8080" +
                         U32(7) + "<local>" + U32(0) + "tail bytes";
  Put(Val("64", kDefaultConnectionSettings), {.kind = "binary", .bin = original});
  WinINet m(*reg_, state_);
  ASSERT_TRUE(m.Apply(kPac));
  ConnectionSettings got = Blob(Val("64", kDefaultConnectionSettings));
  EXPECT_EQ(got.flags, kFlagDirect | kFlagAutoConfigURL);
  EXPECT_EQ(got.counter, 6u);
  EXPECT_EQ(got.auto_config_url, kPac);
  EXPECT_EQ(got.version, 70u);
  EXPECT_EQ(got.proxy_server, "corp:8080");
  EXPECT_EQ(got.bypass_list, "<local>");
  EXPECT_EQ(got.rest, "tail bytes");

  ASSERT_TRUE(m.Restore());
  EXPECT_EQ(Get(Val("64", kDefaultConnectionSettings))->bin, original);
}

TEST_F(WinINetTest, UnparsableConnectionSettingsAreReplacedAndRecordedAsTheyWere) {
  const RegData short_blob{.kind = "binary", .bin = U32(70) + U32(3)};
  Put(Val("32", kDefaultConnectionSettings), short_blob);
  WinINet m(*reg_, state_);
  ASSERT_TRUE(m.Apply(kPac));
  ConnectionSettings want = FreshConnectionSettings();
  want.counter = 1;
  want.flags = kFlagDirect | kFlagAutoConfigURL;
  want.auto_config_url = kPac;
  EXPECT_EQ(Blob(Val("32", kDefaultConnectionSettings)), want);
  SavedValue saved = LoadedState().original.at(Val("32", kDefaultConnectionSettings).Id());
  EXPECT_TRUE(saved.exists);
  EXPECT_EQ(saved.data, short_blob);

  ASSERT_TRUE(m.Restore());
  EXPECT_EQ(Get(Val("32", kDefaultConnectionSettings)), short_blob);
}

TEST_F(WinINetTest, ASecondRunAfterACrashKeepsTheFirstOriginals) {
  Put(Val("64", kAutoConfigURL), {.kind = "sz", .str = "http://before/x.pac"});
  ASSERT_TRUE(WinINet(*reg_, state_).Apply(kPac));
  std::string recorded = StateText();

  // The agent was killed; the next run finds everything applied.
  ASSERT_TRUE(WinINet(*reg_, state_).Apply(kPac));
  EXPECT_EQ(StateText(), recorded);

  // Something changed a value in between: it is applied again, but the original stays the first one.
  Put(Val("64", kAutoConfigURL), {.kind = "sz", .str = "http://meanwhile/y.pac"});
  WinINet m(*reg_, state_);
  EXPECT_FALSE(m.Applied(kPac).value());
  ASSERT_TRUE(m.Apply(kPac));
  EXPECT_EQ(StateText(), recorded);

  ASSERT_TRUE(m.Restore());
  EXPECT_EQ(Get(Val("64", kAutoConfigURL)), (RegData{.kind = "sz", .str = "http://before/x.pac"}));
}

TEST_F(WinINetTest, AppliedValuesWithoutARecordAreRecordedAsTheMachinesOwn) {
  // An earlier run applied everything and its state file was lost.
  ASSERT_TRUE(WinINet(*reg_, state_).Apply(kPac));
  ConnectionSettings applied64 = Blob(Val("64", kDefaultConnectionSettings));
  fs::remove(state_);

  WinINet m(*reg_, state_);
  ASSERT_TRUE(m.Apply(kPac));
  State st = LoadedState();
  // ProxySettingsPerUser 0 might be the administrator's: never recorded.
  EXPECT_EQ(st.original.size(), 4u);
  EXPECT_FALSE(st.original.contains(Val("64", kProxySettingsPerUser).Id()));
  EXPECT_FALSE(st.original.at(Val("64", kAutoConfigURL).Id()).exists);
  SavedValue dcs = st.original.at(Val("64", kDefaultConnectionSettings).Id());
  ASSERT_TRUE(dcs.exists && dcs.data);
  ConnectionSettings want = applied64;
  want.flags &= ~kFlagAutoConfigURL;
  want.auto_config_url.clear();
  EXPECT_EQ(ParseConnectionSettings(dcs.data->bin).value(), want) << "counter unchanged, URL emptied";

  ASSERT_TRUE(m.Restore());
  EXPECT_EQ(Get(Val("64", kAutoConfigURL)), std::nullopt);
  EXPECT_EQ(Blob(Val("64", kDefaultConnectionSettings)), want);
  EXPECT_EQ(Get(Val("64", kProxySettingsPerUser)), (RegData{.kind = "dword", .dword = 0}));
}

TEST_F(WinINetTest, AdministratorsPerMachineSettingIsNeverRecorded) {
  for (std::string view : {"64", "32"}) Put(Val(view, kProxySettingsPerUser), {.kind = "dword", .dword = 0});
  WinINet m(*reg_, state_);
  ASSERT_TRUE(m.Apply(kPac));
  EXPECT_THAT(Ids(), ElementsAre(Val("32", kDefaultConnectionSettings).Id(), Val("32", kAutoConfigURL).Id(),
                                 Val("64", kDefaultConnectionSettings).Id(), Val("64", kAutoConfigURL).Id()));
  ASSERT_TRUE(m.Restore());
  for (std::string view : {"64", "32"}) {
    EXPECT_EQ(Get(Val(view, kProxySettingsPerUser)), (RegData{.kind = "dword", .dword = 0}));
  }
}

TEST_F(WinINetTest, PerUserSettingOfOneIsRecordedAndPutBack) {
  Put(Val("64", kProxySettingsPerUser), {.kind = "dword", .dword = 1});
  WinINet m(*reg_, state_);
  ASSERT_TRUE(m.Apply(kPac));
  EXPECT_EQ(Get(Val("64", kProxySettingsPerUser)), (RegData{.kind = "dword", .dword = 0}));
  ASSERT_TRUE(m.Restore());
  EXPECT_EQ(Get(Val("64", kProxySettingsPerUser)), (RegData{.kind = "dword", .dword = 1}));
}

TEST_F(WinINetTest, WriteFailureNamesTheValueAfterTheOriginalsAreSaved) {
  FailingRegistry failing(*reg_);
  failing.fail_write_name = kDefaultConnectionSettings;
  failing.fail_write_view = platform::RegView::k32;
  WinINet m(failing, state_);
  auto st = m.Apply(kPac);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "set HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections\\"
            "DefaultConnectionSettings (32-bit): access is denied");
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->text(), "access is denied");
  EXPECT_EQ(LoadedState().original.size(), 6u) << "every original is recorded before the first write";
  EXPECT_EQ(Get(Val("32", kAutoConfigURL)), (RegData{.kind = "sz", .str = std::string(kPac)}));

  ASSERT_TRUE(WinINet(*reg_, state_).Restore());
  for (const RegValue& v : m.ManagedValues()) EXPECT_EQ(Get(v), std::nullopt) << v.Id();
}

TEST_F(WinINetTest, ReadFailureEndsApplyBeforeAnythingChanges) {
  FailingRegistry failing(*reg_);
  failing.fail_reads = true;
  WinINet m(failing, state_);
  auto st = m.Apply(kPac);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "access is denied");
  EXPECT_FALSE(fs::exists(state_));
  auto applied = m.Applied(kPac);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text(), "access is denied");
}

TEST_F(WinINetTest, UnexpectedRegistryTypeEndsApply) {
  ASSERT_TRUE(
      reg_->Set({platform::RegRoot::kLocalMachine, platform::RegView::k64, std::string(kInternetSettingsKey)},
                kAutoConfigURL, platform::RegistryValue::MultiSz({"x"})));
  auto st = WinINet(*reg_, state_).Apply(kPac);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\AutoConfigURL has "
            "unexpected registry type 7");
}

TEST_F(WinINetTest, PartialRestoreKeepsOnlyTheFailedEntry) {
  ASSERT_TRUE(WinINet(*reg_, state_).Apply(kPac));
  FailingRegistry failing(*reg_);
  failing.fail_write_name = kAutoConfigURL;
  failing.fail_write_view = platform::RegView::k64;

  auto st = WinINet(failing, state_).Restore();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "could not restore AutoConfigURL (64-bit)");
  EXPECT_THAT(Ids(), ElementsAre(Val("64", kAutoConfigURL).Id()));
  EXPECT_EQ(Get(Val("64", kDefaultConnectionSettings)), std::nullopt);
  EXPECT_EQ(Get(Val("32", kAutoConfigURL)), std::nullopt);

  // Another failure in the other view too: both are named, in restore order.
  ASSERT_TRUE(WinINet(*reg_, state_).Apply(kPac));
  failing.fail_write_name = kProxySettingsPerUser;
  failing.fail_write_view = platform::RegView::k32;
  FailingRegistry both(static_cast<platform::Registry&>(failing));
  both.fail_write_name = kAutoConfigURL;
  st = WinINet(both, state_).Restore();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "could not restore ProxySettingsPerUser (32-bit), AutoConfigURL (64-bit)");

  ASSERT_TRUE(WinINet(*reg_, state_).Restore());
  EXPECT_FALSE(fs::exists(state_));
  EXPECT_EQ(Get(Val("64", kAutoConfigURL)), std::nullopt);
}

TEST_F(WinINetTest, CorruptStateIsAnErrorAndIsNeverOverwritten) {
  const std::string cases[] = {
      "{\"original\": {\"64|K|N\": {\"value\": ",
      "",
      R"({"original": []})",
      R"({"original": {"64|K|N": {"exists": "yes"}}})",
      R"({"original": {"64|K|N": {"value": {"view": "64", "key": "K", "name": "N"}, "exists": true,
          "data": {"kind": "binary", "bin": "!!"}}}})",
  };
  fs::create_directories(state_.parent_path());
  for (const std::string& text : cases) {
    std::ofstream(state_, std::ios::binary) << text;
    WinINet m(*reg_, state_);
    auto applied = m.Apply(kPac);
    ASSERT_FALSE(applied) << text;
    EXPECT_THAT(applied.error().text(), HasSubstr("parse " + state_.string() + ": ")) << text;
    EXPECT_FALSE(m.Restore()) << text;
    EXPECT_EQ(StateText(), text);
    for (const RegValue& v : m.ManagedValues()) EXPECT_EQ(Get(v), std::nullopt) << v.Id();
  }
}

TEST_F(WinINetTest, RestoreWithoutStateDoesNothing) {
  ASSERT_TRUE(RestoreFromState(dir_ / "agent", *reg_));
  EXPECT_FALSE(fs::exists(dir_ / "agent"));
  EXPECT_FALSE(fs::exists(dir_ / "machine" / "registry.json"));
}

TEST_F(WinINetTest, RestoreFromStateUsesTheDirectorysFile) {
  Put(Val("32", kAutoConfigURL), {.kind = "sz", .str = "http://old/p.pac"});
  ASSERT_TRUE(WinINet(*reg_, state_).Apply(kPac));
  ASSERT_TRUE(RestoreFromState(state_.parent_path(), *reg_));
  EXPECT_EQ(Get(Val("32", kAutoConfigURL)), (RegData{.kind = "sz", .str = "http://old/p.pac"}));
  EXPECT_FALSE(fs::exists(state_));
}

struct Captured {
  std::vector<std::string> lines;
  Logger logger{[this](std::string_view line) { lines.emplace_back(line); }};
};

TEST_F(WinINetTest, LeftoverStateIsRestoredAtStart) {
  Captured log;
  restoreLeftoverProxy(state_, log.logger, *reg_);
  EXPECT_THAT(log.lines, IsEmpty()) << "no state file, nothing to do";

  ASSERT_TRUE(WinINet(*reg_, state_).Apply(kPac));
  restoreLeftoverProxy(state_, log.logger, *reg_);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_THAT(log.lines[0],
              HasSubstr(R"("level":"INFO","msg":"system_proxy_restored","reason":"leftover"})"));
  EXPECT_FALSE(fs::exists(state_));
  EXPECT_EQ(Get(Val("64", kAutoConfigURL)), std::nullopt);
}

TEST_F(WinINetTest, LeftoverRestoreFailureIsLogged) {
  ASSERT_TRUE(WinINet(*reg_, state_).Apply(kPac));
  FailingRegistry failing(*reg_);
  failing.fail_write_name = kDefaultConnectionSettings;
  Captured log;
  restoreLeftoverProxy(state_, log.logger, failing);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_THAT(log.lines[0],
              HasSubstr(R"("level":"ERROR","msg":"system_proxy_restore",)"
                        R"x("error":"could not restore DefaultConnectionSettings (64-bit)"})x"));
  EXPECT_TRUE(fs::exists(state_));
}

TEST(AppliedTest, PerValueRules) {
  auto blob = [](uint32_t flags, std::string url) {
    ConnectionSettings s = FreshConnectionSettings();
    s.flags = flags;
    s.auto_config_url = std::move(url);
    return RegData{.kind = "binary", .bin = EncodeConnectionSettings(s)};
  };
  const std::string pac(kPac);
  struct Case {
    std::string_view name;
    std::optional<RegData> current;
    bool want;
  };
  const Case cases[] = {
      {kProxySettingsPerUser, RegData{.kind = "dword", .dword = 0}, true},
      {kProxySettingsPerUser, RegData{.kind = "dword", .dword = 1}, false},
      {kProxySettingsPerUser, RegData{.kind = "sz", .str = "0"}, false},
      {kProxySettingsPerUser, std::nullopt, false},
      {kAutoConfigURL, RegData{.kind = "sz", .str = pac}, true},
      {kAutoConfigURL, RegData{.kind = "expand_sz", .str = pac}, true},
      {kAutoConfigURL, RegData{.kind = "sz", .str = pac + "x"}, false},
      {kAutoConfigURL, RegData{.kind = "binary", .bin = pac}, false},
      {kAutoConfigURL, std::nullopt, false},
      {kDefaultConnectionSettings, blob(kFlagAutoConfigURL, pac), true},
      {kDefaultConnectionSettings, blob(kFlagAutoConfigURL | kFlagDirect | kFlagFixedProxy, pac), true},
      {kDefaultConnectionSettings, blob(kFlagAutoConfigURL | kFlagAutoDetect, pac), false},
      {kDefaultConnectionSettings, blob(kFlagDirect, pac), false},
      {kDefaultConnectionSettings, blob(kFlagAutoConfigURL, "http://other"), false},
      {kDefaultConnectionSettings, RegData{.kind = "binary", .bin = "short"}, false},
      {kDefaultConnectionSettings, RegData{.kind = "sz", .str = pac}, false},
      {kDefaultConnectionSettings, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsApplied(c.name, c.current, kPac), c.want)
        << c.name << " " << (c.current ? c.current->kind + " " + c.current->str : "absent");
  }
}

TEST(DesiredTest, ConnectionSettingsFlagsAndCounter) {
  struct Case {
    uint32_t flags;
    uint32_t counter;
    uint32_t want_flags;
  };
  const Case cases[] = {
      {kFlagDirect | kFlagAutoDetect, 5, kFlagDirect | kFlagAutoConfigURL},
      {kFlagDirect | kFlagFixedProxy, 0, kFlagDirect | kFlagFixedProxy | kFlagAutoConfigURL},
      {kFlagAutoConfigURL | kFlagAutoDetect | 0x100, 0xffffffff, kFlagAutoConfigURL | 0x100},
  };
  for (const auto& c : cases) {
    ConnectionSettings cur{
        .version = 46, .counter = c.counter, .flags = c.flags, .auto_config_url = "http://x"};
    RegData d = DesiredData(kDefaultConnectionSettings,
                            RegData{.kind = "binary", .bin = EncodeConnectionSettings(cur)}, kPac);
    ConnectionSettings got = ParseConnectionSettings(d.bin).value();
    EXPECT_EQ(got.flags, c.want_flags) << c.flags;
    EXPECT_EQ(got.counter, c.counter + 1) << "wraps like the 32-bit counter it is";
    EXPECT_EQ(got.version, 46u);
    EXPECT_EQ(got.auto_config_url, kPac);
  }
  // Absent or not binary: the fresh blob.
  ConnectionSettings want = FreshConnectionSettings();
  want.counter = 1;
  want.flags = kFlagDirect | kFlagAutoConfigURL;
  want.auto_config_url = kPac;
  for (const std::optional<RegData>& cur :
       {std::optional<RegData>(), std::optional<RegData>(RegData{.kind = "sz", .str = "x"})}) {
    EXPECT_EQ(ParseConnectionSettings(DesiredData(kDefaultConnectionSettings, cur, kPac).bin).value(), want);
  }
}

}  // namespace
}  // namespace ambertide::sysproxy
