#include "catrust/catrust.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "catrust/testing/fake_store.h"
#include "catrust/testing/temp_dir.h"
#include "catrust/testing/test_certs.h"
#include "platform/testing/test_env.h"

namespace ambertide::catrust {
namespace {

namespace fs = std::filesystem;
using testing::FakeStore;
using testing::MakeCA;
using testing::MakeCert;
using testing::MakeLeaf;
using testing::TempDir;
using testing::TestCert;

// "true", "false" or "error: <text>", for comparisons that show what went wrong.
std::string Answer(const Result<bool>& r) {
  if (!r) return "error: " + r.error().text();
  return *r ? "true" : "false";
}

class CatrustTest : public ::testing::Test {
 protected:
  fs::path WriteCA(std::string_view data, const std::string& name = "org-ca.pem") {
    fs::path p = tmp_.path() / name;
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }

  TempDir tmp_;
  TestCert ca_ = MakeCA("Org Proxy CA");
};

TEST_F(CatrustTest, ParseOrgCAAcceptsExactlyOneCACertificate) {
  TestCert other = MakeCA("Other CA");
  TestCert expired = MakeCert({.cn = "Expired CA", .not_before_days = -30, .not_after_days = -1});
  struct Case {
    std::string name;
    std::string pem;
    const ErrorId* error;  // null: accepted
    std::string error_text = "";
  } cases[] = {
      {"ca", ca_.pem, nullptr},
      {"text before and blank lines after", "Org CA\n" + ca_.pem + "\n \t\r\n", nullptr},
      {"expired ca parses (trust is the store's question)", expired.pem, nullptr},
      {"two certificates", ca_.pem + other.pem, &kErrNotOnePem},
      {"text after", ca_.pem + "trailer", &kErrNotOnePem},
      {"other block first", EncodePem("PUBLIC KEY", "k") + ca_.pem, &kErrNotOnePem},
      {"empty", "", &kErrNotOnePem},
      {"der instead of pem", ca_.der, &kErrNotOnePem},
      {"leaf", MakeLeaf(ca_).pem, &kErrNotCA},
      {"no basic constraints", MakeCert({.cn = "v3 no bc", .basic_constraints = ""}).pem, &kErrNotCA},
      {"basic constraints without CA", MakeCert({.cn = "x", .basic_constraints = "CA:FALSE"}).pem,
       &kErrNotCA},
      {"block is not a certificate", EncodePem("CERTIFICATE", "junk"), nullptr,
       "x509: malformed certificate"},
  };
  for (const Case& c : cases) {
    auto got = ParseOrgCA(c.pem);
    if (!c.error && c.error_text.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    if (c.error) {
      EXPECT_TRUE(Is(got.error(), *c.error)) << c.name << ": " << got.error().text();
      EXPECT_EQ(got.error().text(), c.error->text) << c.name;
    } else {
      EXPECT_EQ(got.error().text(), c.error_text) << c.name;
    }
  }
  EXPECT_EQ(ParseOrgCA(ca_.pem)->der, ca_.der);
}

TEST_F(CatrustTest, LoadOrgCANamesThePathOfAParseErrorOnly) {
  auto missing = LoadOrgCA(tmp_.path() / "missing.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "open " + (tmp_.path() / "missing.pem").string() + ": " + platform::testing::MissingFileText());

  fs::path leaf = WriteCA(MakeLeaf(ca_).pem);
  auto bad = LoadOrgCA(leaf);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), leaf.string() + ": not a CA certificate");
  EXPECT_TRUE(Is(bad.error(), kErrNotCA));

  auto good = LoadOrgCA(WriteCA(ca_.pem));
  ASSERT_TRUE(good);
  EXPECT_EQ(Fingerprint(*good), Sha1Hex(ca_.der));
  unsigned char md[20];
  unsigned len = 0;
  X509_digest(ca_.x509.get(), EVP_sha1(), md, &len);
  char hex[41];
  for (unsigned i = 0; i < 20; ++i) snprintf(hex + 2 * i, 3, "%02X", md[i]);
  EXPECT_EQ(Fingerprint(*good), std::string(hex));
}

TEST_F(CatrustTest, InstallTrustAndRemoveOnTheMachineStore) {
  auto store = platform::OpenDirCertStore(tmp_.path() / "machine");
  fs::path path = WriteCA(ca_.pem);

  EXPECT_EQ(Answer(Trusted(*store, path)), "false");
  ASSERT_TRUE(Install(*store, path));
  EXPECT_TRUE(
      fs::exists(tmp_.path() / "machine" / "trusted-roots" / (Fingerprint(*ParseOrgCA(ca_.pem)) + ".der")));
  EXPECT_EQ(Answer(Trusted(*store, path)), "true");
  ASSERT_TRUE(Install(*store, path));  // again: still one root
  EXPECT_EQ(store->List()->size(), 1u);

  ASSERT_TRUE(Remove(*store, path));
  EXPECT_EQ(Answer(Trusted(*store, path)), "false");
  EXPECT_TRUE(store->List()->empty());
  auto again = Remove(*store, path);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), platform::kErrCertNotFound));
}

TEST_F(CatrustTest, AnExpiredCAInstallsButIsNotTrusted) {
  auto store = platform::OpenDirCertStore(tmp_.path() / "machine");
  fs::path path = WriteCA(MakeCert({.cn = "Expired CA", .not_before_days = -30, .not_after_days = -1}).pem);
  ASSERT_TRUE(Install(*store, path));
  EXPECT_EQ(Answer(Trusted(*store, path)), "false");
}

TEST_F(CatrustTest, AFileThatIsNotOneCAIsNeverInstalledOrRemoved) {
  FakeStore store;
  ASSERT_TRUE(store.AddFile(WriteCA(ca_.pem, "seed.pem")));
  store.ops.clear();
  struct Case {
    std::string name;
    std::string content;
    std::string error;  // after "<path>: "
  } cases[] = {
      {"leaf", MakeLeaf(ca_).pem, "not a CA certificate"},
      {"ca plus leaf", ca_.pem + MakeLeaf(ca_).pem, "expected exactly one PEM certificate"},
  };
  for (const Case& c : cases) {
    fs::path path = WriteCA(c.content);
    for (auto op : {+[](FakeStore&s, const fs::path&p) { return Install(s, p); },
                    +[](FakeStore&s, const fs::path&p) { return Remove(s, p); },
                    +[](FakeStore&s, const fs::path&p) -> Status {
                      auto r = Trusted(s, p);
                      if (!r) return std::unexpected(r.error());
                      return Ok();
                    }}) {
      auto st = op(store, path);
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(), path.string() + ": " + c.error) << c.name;
    }
  }
  EXPECT_TRUE(store.ops.empty());
  EXPECT_TRUE(store.Has(ca_.der));
}

TEST_F(CatrustTest, RemoveReportsATrustSettingThatOutlivesTheDeletion) {
  FakeStore store;
  fs::path path = WriteCA(ca_.pem);
  ASSERT_TRUE(Install(store, path));
  store.sticky.insert(ca_.der);
  auto st = Remove(store, path);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrRemovalNeedsApproval));
  EXPECT_EQ(st.error().text(),
            "certificate removed; removing its trust setting needs an administrator's approval");
  EXPECT_FALSE(store.Has(ca_.der));
  EXPECT_EQ(store.deleted, std::vector<std::string>{Sha1Hex(ca_.der)});

  // A store failure is passed on as it is.
  ASSERT_TRUE(Install(store, path));
  store.fail_delete = "certutil -delstore: CertUtil: -delstore command FAILED: 0x80070005";
  EXPECT_EQ(Remove(store, path).error().text(), *store.fail_delete);
}

}  // namespace
}  // namespace ambertide::catrust
