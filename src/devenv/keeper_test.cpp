#include "devenv/keeper.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "catrust/testing/temp_dir.h"
#include "catrust/testing/test_certs.h"
#include "devenv/bundle.h"
#include "platform/atomic_file.h"
#include "platform/cert_store.h"
#include "platform/registry.h"
#include "platform/testing/test_env.h"

namespace ambertide::devenv {
namespace {

namespace fs = std::filesystem;
using platform::RegistryValue;

// The machine environment of a stand-in registry, counting the writes.
class CountingEnv : public Registry {
 public:
  explicit CountingEnv(platform::Registry& reg) : inner_(machineEnv(reg)) {}
  Result<std::optional<RegistryValue>> Get(std::string_view name) override { return inner_->Get(name); }
  Status Set(std::string_view name, const RegistryValue& v) override {
    ++writes;
    return inner_->Set(name, v);
  }
  Status Delete(std::string_view name) override {
    ++writes;
    return inner_->Delete(name);
  }
  void Broadcast() override { ++broadcasts; }
  int writes = 0;
  int broadcasts = 0;

 private:
  std::unique_ptr<Registry> inner_;
};

struct Machine {
  catrust::testing::TempDir root;
  catrust::testing::TempDir dir;
  std::unique_ptr<platform::Registry> reg = platform::OpenFileRegistry(root.path());
  CountingEnv env{*reg};
  Windows win{&env, dir.path() / kStateFile};
  catrust::testing::TestCert system_root = catrust::testing::MakeCA("System Root");
  catrust::testing::TestCert org = catrust::testing::MakeCA("Org CA");
  bool roots_fail = false;

  std::unique_ptr<Keeper> NewKeeper() {
    auto k = std::make_unique<Keeper>();
    k->Dir = dir.path();
    k->Listen = "127.0.0.1:3129";
    k->CAPath = dir.path() / "org-ca.pem";
    k->EnvWriter = &win;
    k->SystemRoots = [this]() -> Result<std::string> {
      if (roots_fail) return Fail(kErrNoRoots);
      return system_root.pem;
    };
    return k;
  }

  std::optional<RegistryValue> Value(std::string_view name) {
    platform::RegKey key{platform::RegRoot::kLocalMachine, platform::RegView::k64,
                         std::string(kEnvironmentKey)};
    auto v = reg->Get(key, name);
    EXPECT_TRUE(v);
    return v ? *v : std::nullopt;
  }
  void Seed(std::string_view name, RegistryValue v) {
    platform::RegKey key{platform::RegRoot::kLocalMachine, platform::RegView::k64,
                         std::string(kEnvironmentKey)};
    ASSERT_TRUE(reg->Set(key, name, v));
  }
};

const auto t0 = std::chrono::system_clock::time_point{} + std::chrono::hours(1000);

TEST(DevEnvTest, OnSavesPreviousValuesAndOffPutsThemBackExactly) {
  Machine m;
  m.Seed("HTTPS_PROXY", RegistryValue::Sz("http://corp-proxy:8080"));
  m.Seed("NO_PROXY", RegistryValue::ExpandSz("%USERDNSDOMAIN%"));
  ASSERT_TRUE(platform::WriteFileAtomic(m.dir.path() / "org-ca.pem", m.org.pem, platform::TempName::kDotTmp));
  auto k = m.NewKeeper();
  ASSERT_TRUE(k->Sync(true, t0));
  EXPECT_EQ(m.Value("HTTPS_PROXY"), RegistryValue::Sz("http://127.0.0.1:3129"));
  EXPECT_EQ(m.Value("no_proxy"), RegistryValue::Sz(std::string(kNoProxy)));
  fs::path bundle = fs::absolute(m.dir.path() / kBundleFile);
  EXPECT_EQ(m.Value("SSL_CERT_FILE"), RegistryValue::Sz(bundle.string()));
  EXPECT_EQ(m.Value("CURL_CA_BUNDLE"), RegistryValue::Sz(bundle.string()));
  EXPECT_EQ(m.Value("NODE_EXTRA_CA_CERTS"),
            RegistryValue::Sz(fs::absolute(m.dir.path() / "org-ca.pem").string()));
  EXPECT_EQ(*platform::ReadFile(bundle), m.system_root.pem + m.org.pem);
  if (platform::testing::kHasModeBits) {
    EXPECT_EQ(
        fs::status(bundle).permissions() & fs::perms::mask,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }
  EXPECT_EQ(*platform::ReadFile(m.dir.path() / kStateFile),
            R"({"CURL_CA_BUNDLE":null,"HTTPS_PROXY":"http://corp-proxy:8080","NODE_EXTRA_CA_CERTS":null,)"
            R"("NO_PROXY":{"kind":"expand_sz","str":"%USERDNSDOMAIN%"},"REQUESTS_CA_BUNDLE":null,)"
            R"("SSL_CERT_FILE":null,"https_proxy":"http://corp-proxy:8080",)"
            R"("no_proxy":{"kind":"expand_sz","str":"%USERDNSDOMAIN%"}})");
  EXPECT_EQ(k->State().first, true);
  EXPECT_GE(m.env.broadcasts, 1);

  ASSERT_TRUE(k->Sync(false, t0 + std::chrono::minutes(1)));
  EXPECT_EQ(m.Value("HTTPS_PROXY"), RegistryValue::Sz("http://corp-proxy:8080"));
  EXPECT_EQ(m.Value("NO_PROXY"), RegistryValue::ExpandSz("%USERDNSDOMAIN%"));
  // Windows value names ignore case: the lower-case names are the same variables.
  EXPECT_EQ(m.Value("https_proxy"), RegistryValue::Sz("http://corp-proxy:8080"));
  for (const char* gone : {"SSL_CERT_FILE", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "NODE_EXTRA_CA_CERTS"}) {
    EXPECT_FALSE(m.Value(gone)) << gone;
  }
  EXPECT_FALSE(fs::exists(m.dir.path() / kStateFile));
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_EQ(k->State().first, false);
}

TEST(DevEnvTest, UninstallPutsBackWhatWasRecorded) {
  Machine m;
  m.Seed("CURL_CA_BUNDLE", RegistryValue::Sz("C:\\corp\\bundle.pem"));
  ASSERT_TRUE(m.NewKeeper()->Sync(true, t0));
  ASSERT_TRUE(RemoveMachineEnv(m.dir.path(), *m.reg));
  EXPECT_EQ(m.Value("CURL_CA_BUNDLE"), RegistryValue::Sz("C:\\corp\\bundle.pem"));
  EXPECT_FALSE(m.Value("HTTPS_PROXY"));
  EXPECT_FALSE(fs::exists(m.dir.path() / kStateFile));
  ASSERT_TRUE(RemoveMachineEnv(m.dir.path(), *m.reg));  // nothing recorded: nothing to do
}

TEST(DevEnvTest, PreviousValuesAreSavedOnlyOnce) {
  Machine m;
  m.Seed("HTTPS_PROXY", RegistryValue::Sz("http://corp-proxy:8080"));
  ASSERT_TRUE(m.NewKeeper()->Sync(true, t0));
  // A restart: a new keeper applies again over the agent's own values.
  ASSERT_TRUE(m.NewKeeper()->Sync(true, t0));
  ASSERT_TRUE(m.NewKeeper()->Sync(false, t0));
  EXPECT_EQ(m.Value("HTTPS_PROXY"), RegistryValue::Sz("http://corp-proxy:8080"));
}

TEST(DevEnvTest, WithoutAnOrganizationCANodeKeepsItsOwnValue) {
  Machine m;
  m.Seed("NODE_EXTRA_CA_CERTS", RegistryValue::Sz("C:\\corp\\ca.pem"));
  ASSERT_TRUE(m.NewKeeper()->Sync(true, t0));
  EXPECT_EQ(m.Value("NODE_EXTRA_CA_CERTS"), RegistryValue::Sz("C:\\corp\\ca.pem"));
  EXPECT_TRUE(m.Value("REQUESTS_CA_BUNDLE"));
}

TEST(DevEnvTest, NothingIsWrittenWithinTheRefreshInterval) {
  Machine m;
  auto k = m.NewKeeper();
  ASSERT_TRUE(k->Sync(true, t0));
  int writes = m.env.writes;
  ASSERT_TRUE(k->Sync(true, t0 + std::chrono::minutes(29)));
  EXPECT_EQ(m.env.writes, writes);
  ASSERT_TRUE(k->Sync(true, t0 + std::chrono::minutes(31)));
  EXPECT_GT(m.env.writes, writes);
}

TEST(DevEnvTest, FirstStepWithDeveloperToolsOffCleansUpLeftovers) {
  Machine m;
  ASSERT_TRUE(m.NewKeeper()->Sync(true, t0));
  ASSERT_TRUE(m.Value("HTTPS_PROXY"));
  auto fresh = m.NewKeeper();  // a new run that never set anything
  ASSERT_TRUE(fresh->Sync(false, t0));
  EXPECT_FALSE(m.Value("HTTPS_PROXY"));
  EXPECT_FALSE(fs::exists(m.dir.path() / kBundleFile));
  // Then off stays quiet.
  int writes = m.env.writes;
  ASSERT_TRUE(fresh->Sync(false, t0));
  EXPECT_EQ(m.env.writes, writes);
}

TEST(DevEnvTest, UnreadableRootsChangeNothingAndShowInTheStatus) {
  Machine m;
  m.roots_fail = true;
  auto k = m.NewKeeper();
  auto st = k->Sync(true, t0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "devenv: the system's root certificates can't be read");
  EXPECT_EQ(m.env.writes, 0);
  auto check = DeveloperToolsCheck(true, *k);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->state, "warn");
  EXPECT_EQ(check->detail, "env_failed");
  EXPECT_FALSE(DeveloperToolsCheck(false, *k));
  m.roots_fail = false;
  ASSERT_TRUE(k->Sync(true, t0));  // the error makes the next step try again
  check = DeveloperToolsCheck(true, *k);
  EXPECT_EQ(check->state, "info");
  EXPECT_EQ(check->detail, "on");
}

TEST(BundleTest, EachCertificateOnceWithoutOtherBlocks) {
  auto a = catrust::testing::MakeCA("A");
  auto b = catrust::testing::MakeCA("B");
  std::string roots =
      "junk\n" + a.pem + "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + b.pem;
  EXPECT_EQ(BuildBundle(roots, "text " + a.pem), a.pem + b.pem);
  EXPECT_EQ(BuildBundle("", ""), "");
}

TEST(SavedTest, Codec) {
  Saved s = {{"HTTPS_PROXY", RegistryValue::Sz("x")},
             {"NO_PROXY", std::nullopt},
             {"SSL_CERT_FILE", RegistryValue::MultiSz({"a", "b"})},
             {"CURL_CA_BUNDLE", RegistryValue::Dword(7)}};
  auto back = DecodeSaved(EncodeSaved(s));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 8u);  // every managed name, absent ones as nullopt
  for (const auto& [name, v] : *back) {
    auto it = std::find_if(s.begin(), s.end(), [&](const auto& p) { return p.first == name; });
    EXPECT_EQ(v, it == s.end() ? std::nullopt : it->second) << name;
  }
  for (std::string_view bad : {"[]", R"({"HTTPS_PROXY": 1})", R"({"HTTPS_PROXY": {"kind": "odd"}})",
                               R"({"HTTPS_PROXY": {"kind": "dword", "dword": -1}})"}) {
    EXPECT_FALSE(DecodeSaved(bad)) << bad;
  }
}

}  // namespace
}  // namespace ambertide::devenv
