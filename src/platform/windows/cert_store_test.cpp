// The Windows trusted roots through certutil and CryptoAPI. Wine has no certutil.exe, so the store runs the
// test stand-in built beside this test (testing/certutil_standin.cpp), which changes the machine's "Root"
// store as certutil does; listing and the chain check are the store's own, against Wine's chain engine.
#include "platform/cert_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "catrust/testing/test_certs.h"
#include "platform/system_roots.h"
#include "platform/windows/cert_store_win.h"
#include "platform/windows/testing/standin.h"
#include "platform/windows/win_util.h"

namespace ambertide::platform {
namespace {

namespace fs = std::filesystem;
using catrust::testing::MakeCA;
using catrust::testing::MakeCert;
using catrust::testing::MakeLeaf;
constexpr auto Sha1 = catrust::testing::Sha1Upper;
using catrust::testing::TestCert;
using ::testing::HasSubstr;

class WinCertStore : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = fs::temp_directory_path() / ("cert store test " + std::to_string(std::random_device{}()));
    fs::create_directories(tmp_);
    SetEnvironmentVariableW(L"CERTUTIL_STANDIN_LOG", (tmp_ / "certutil.log").c_str());
    store_ = win::OpenSystemCertStore(testing::StandinPath(L"certutil_standin.exe"));
    // Names of their own, so that runs never meet each other's roots.
    // (The number between letters: Wine quotes some names that end in a number, as
    // "CN=\"Win Root 98925430\"", and now and then failed to trust a root named so.)
    char digits[24];
    std::snprintf(digits, sizeof digits, " x%uy", static_cast<unsigned>(std::random_device{}()));
    suffix_ = digits;
  }
  void TearDown() override {
    for (const std::string& fp : added_) (void)store_->Delete(fp);
    SetEnvironmentVariableW(L"CERTUTIL_STANDIN_LOG", nullptr);
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  fs::path Write(const std::string& name, std::string_view data) {
    fs::path p = tmp_ / name;
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  void Add(const TestCert& c) {
    auto st = store_->AddFile(Write("in.pem", c.pem));
    ASSERT_TRUE(st) << st.error().text();
    added_.push_back(Sha1(c.der));
  }
  const RootCert* Find(const std::vector<RootCert>& list, const std::string& fp) {
    for (const RootCert& r : list) {
      if (r.fingerprint == fp) return &r;
    }
    return nullptr;
  }
  bool Verify(std::string_view der) {
    auto r = store_->VerifyServerAuth(der);
    EXPECT_TRUE(r) << r.error().text();
    return r && *r;
  }
  std::string Log() {
    std::ifstream in(tmp_ / "certutil.log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path tmp_;
  std::string suffix_;
  std::unique_ptr<CertStore> store_;
  std::vector<std::string> added_;
};

TEST_F(WinCertStore, ARootAddedThroughCertutilIsListedTrustedAndDeleted) {
  TestCert root = MakeCA("Win Root" + suffix_);
  TestCert leaf = MakeLeaf(root);
  std::string fp = Sha1(root.der);
  EXPECT_FALSE(Verify(root.der));

  // A path with spaces reaches certutil as one argument.
  fs::path file = Write("org ca.pem", root.pem);
  ASSERT_TRUE(store_->AddFile(file));
  added_.push_back(fp);
  ASSERT_TRUE(store_->AddFile(file));  // replaces: still one
  EXPECT_EQ(Log(), "-addstore\n-f\nRoot\n" + file.string() + "\n--\n-addstore\n-f\nRoot\n" + file.string() + "\n--\n");

  auto list = store_->List();
  ASSERT_TRUE(list) << list.error().text();
  const RootCert* got = Find(*list, fp);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->subject, "CN=Win Root" + suffix_ + ", O=Ambertide Test");
  EXPECT_EQ(got->der, root.der);
  EXPECT_EQ(std::count_if(list->begin(), list->end(), [&](const RootCert& r) { return r.fingerprint == fp; }), 1);
  EXPECT_TRUE(Verify(root.der));
  EXPECT_TRUE(Verify(leaf.der));
  auto pem = SystemRootsPem();
  ASSERT_TRUE(pem) << pem.error().text();
  EXPECT_THAT(*pem, HasSubstr(root.pem));

  // certutil's spaced lower-case form of the fingerprint.
  std::string spaced;
  for (size_t i = 0; i < 40; i += 2) spaced += (i ? " " : "") + fp.substr(i, 2);
  std::transform(spaced.begin(), spaced.end(), spaced.begin(), ::tolower);
  auto del = store_->Delete(spaced);
  ASSERT_TRUE(del) << del.error().text();
  list = store_->List();
  ASSERT_TRUE(list);
  EXPECT_EQ(Find(*list, fp), nullptr);
  EXPECT_FALSE(Verify(root.der));
  EXPECT_FALSE(Verify(leaf.der));

  auto again = store_->Delete(fp);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kErrCertNotFound)) << again.error().text();
  EXPECT_EQ(again.error().text(),
            "certutil -delstore: CertUtil: -delstore command FAILED: 0x80092004 (-2146885628 CRYPT_E_NOT_FOUND)\n"
            "CertUtil: Cannot find object or property.");
}

TEST_F(WinCertStore, TheChainEngineAnswersForServerAuthentication) {
  TestCert root = MakeCA("Trusted Root" + suffix_);
  TestCert other = MakeCA("Untrusted Root" + suffix_);
  TestCert expired_root =
      MakeCert({.cn = "Expired Root" + suffix_, .not_before_days = -30, .not_after_days = -1});
  TestCert client_only_root = MakeCert({.cn = "Client Root" + suffix_, .ext_key_usage = "clientAuth"});
  for (const TestCert* t : {&root, &expired_root, &client_only_root}) Add(*t);

  struct Case {
    std::string name;
    TestCert cert;
    bool want;
    bool wine_differs = false;
  } cases[] = {
      {"trusted root itself", root, true},
      {"leaf of trusted root", MakeLeaf(root), true},
      {"root not in store", other, false},
      {"leaf of root not in store", MakeLeaf(other), false},
      {"expired root itself", expired_root, false},
      {"leaf of expired root", MakeLeaf(expired_root), false},
      {"expired leaf", MakeCert({.cn = "old", .not_before_days = -10, .not_after_days = -2}, &root), false},
      {"leaf for client auth only", MakeCert({.cn = "c", .ext_key_usage = "clientAuth"}, &root), false},
      {"server leaf of root restricted to client auth", MakeLeaf(client_only_root), false, true},
  };
  for (const Case& c : cases) {
    // Wine's chain engine does not narrow a chain's usage by its issuers' extended key usage.
    if (c.wine_differs && testing::RunningUnderWine()) continue;
    EXPECT_EQ(Verify(c.cert.der), c.want) << c.name;
  }
  EXPECT_FALSE(store_->VerifyServerAuth("garbage"));
}

TEST_F(WinCertStore, CertutilFailuresCarryItsOutput) {
  auto st = store_->AddFile(Write("junk.pem", "not a certificate"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("certutil -addstore: CertUtil: -addstore command FAILED", 0), 0u)
      << st.error().text();

  auto missing = win::OpenSystemCertStore(tmp_ / "no-certutil.exe")->AddFile(Write("a.pem", MakeCA("A").pem));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind("certutil -addstore: start ", 0), 0u) << missing.error().text();
}

}  // namespace
}  // namespace ambertide::platform
