#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "catrust/testing/test_certs.h"
#include "platform/cert_store.h"
#include "securedir/test_dir.h"

namespace ambertide::platform {
namespace {

namespace fs = std::filesystem;
using catrust::testing::CertSpec;
using catrust::testing::MakeCA;
using catrust::testing::MakeCert;
using catrust::testing::MakeLeaf;
constexpr auto Sha1 = catrust::testing::Sha1Upper;
using catrust::testing::TestCert;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;

class DirCertStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = OpenDirCertStore(tmp_ / "machine"); }

  fs::path Roots() const { return tmp_ / "machine" / kTrustedRootsDir; }
  fs::path Write(const std::string& name, std::string_view data) {
    fs::path p = tmp_ / name;
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  void Seed(const std::string& name, std::string_view data) {
    fs::create_directories(Roots());
    std::ofstream(Roots() / name, std::ios::binary) << data;
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    if (!fs::exists(Roots())) return out;
    for (const auto& e : fs::directory_iterator(Roots())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> Fingerprints() const {
    auto list = store_->List();
    EXPECT_TRUE(list) << list.error().text();
    std::vector<std::string> out;
    if (list) {
      for (const RootCert& c : *list) out.push_back(c.fingerprint);
    }
    return out;
  }
  bool Verify(std::string_view der) const {
    auto r = store_->VerifyServerAuth(der);
    EXPECT_TRUE(r) << r.error().text();
    return r && *r;
  }

  TestDir dir_;
  const fs::path tmp_ = dir_.path();
  std::unique_ptr<CertStore> store_;
};

TEST_F(DirCertStoreTest, AddWritesOneDerFilePerCertificateNamedByFingerprint) {
  TestCert a = MakeCA("Root A");
  TestCert b = MakeCA("Root B");
  struct Case {
    std::string name;
    std::string data;
    std::vector<const TestCert*> want;
  } cases[] = {
      {"pem", a.pem, {&a}},
      {"der", a.der, {&a}},
      {"pem bundle with text around", "bundle\n" + a.pem + "\n" + b.pem + "trailer\n", {&a, &b}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Roots());
    ASSERT_TRUE(store_->AddFile(Write("in", c.data)));
    std::vector<std::string> want_files, want_fps;
    for (const TestCert* t : c.want) {
      want_files.push_back(Sha1(t->der) + ".der");
      want_fps.push_back(Sha1(t->der));
      std::ifstream in(Roots() / (Sha1(t->der) + ".der"), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      EXPECT_EQ(ss.str(), t->der);
#ifndef _WIN32  // Windows files have an access list instead of mode bits
      EXPECT_EQ(fs::status(Roots() / (Sha1(t->der) + ".der")).permissions() & fs::perms::all,
                fs::perms(0644));
#endif
    }
    std::sort(want_files.begin(), want_files.end());
    std::sort(want_fps.begin(), want_fps.end());
    EXPECT_EQ(Files(), want_files);
    EXPECT_EQ(Fingerprints(), want_fps);
  }
}

TEST_F(DirCertStoreTest, AddingTwiceKeepsOneRootAndListGivesSubject) {
  TestCert a = MakeCA("Root A");
  fs::path f = Write("a.pem", a.pem);
  ASSERT_TRUE(store_->AddFile(f));
  ASSERT_TRUE(store_->AddFile(f));
  auto list = store_->List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].fingerprint, Sha1(a.der));
  EXPECT_EQ((*list)[0].subject, "CN=Root A, O=Ambertide Test");
  EXPECT_EQ((*list)[0].der, a.der);
  EXPECT_EQ(Files().size(), 1u);
}

TEST_F(DirCertStoreTest, AddRefusesAFileWithoutCertificate) {
  for (std::string data : {std::string("not a certificate"), std::string("-----BEGIN CERTIFICATE-----\nAAAA\n"
                                                                         "-----END CERTIFICATE-----\n")}) {
    auto st = store_->AddFile(Write("junk", data));
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().text(), ::testing::HasSubstr("no certificate"));
  }
  EXPECT_FALSE(store_->AddFile(tmp_ / "missing.pem"));
  EXPECT_THAT(Files(), IsEmpty());
}

TEST_F(DirCertStoreTest, DeleteRemovesEveryFileOfTheCertificateAndReportsAMissingOne) {
  TestCert a = MakeCA("Root A");
  TestCert b = MakeCA("Root B");
  ASSERT_TRUE(store_->AddFile(Write("a.pem", a.pem)));
  ASSERT_TRUE(store_->AddFile(Write("b.pem", b.pem)));
  Seed("seeded-copy-of-a.der", a.der);  // an administrator's copy under another name

  // certutil's spaced lower-case form is accepted.
  std::string spaced;
  for (size_t i = 0; i < 40; i += 2) spaced += (i ? " " : "") + Sha1(a.der).substr(i, 2);
  std::transform(spaced.begin(), spaced.end(), spaced.begin(), ::tolower);
  ASSERT_TRUE(store_->Delete(spaced));
  EXPECT_THAT(Files(), ElementsAre(Sha1(b.der) + ".der"));

  auto again = store_->Delete(Sha1(a.der));
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kErrCertNotFound));
  EXPECT_FALSE(store_->Delete("XYZ"));
  EXPECT_THAT(Files(), ElementsAre(Sha1(b.der) + ".der"));
}

TEST_F(DirCertStoreTest, CorruptAndForeignFilesAreNotRootsAndAreLeftAlone) {
  TestCert a = MakeCA("Root A");
  TestCert b = MakeCA("Root B");
  ASSERT_TRUE(store_->AddFile(Write("a.pem", a.pem)));
  Seed("garbage.der", "\x30\x03\x02\x01");
  Seed("truncated.der", a.der.substr(0, a.der.size() / 2));
  Seed("trailing.der", b.der + "x");
  Seed("b.pem", b.pem);                   // not a .der name
  Seed(".b.der.123", b.der);              // a temporary file
  Seed(Sha1(b.der) + ".der", "corrupt");  // the name Add writes, with broken content

  EXPECT_THAT(Fingerprints(), ElementsAre(Sha1(a.der)));
  EXPECT_TRUE(Verify(a.der));
  EXPECT_FALSE(Verify(b.der));
  EXPECT_TRUE(Is(store_->Delete(Sha1(b.der)).error(), kErrCertNotFound));
  EXPECT_EQ(Files().size(), 7u);

  // Adding the certificate repairs the broken file of its name.
  ASSERT_TRUE(store_->AddFile(Write("b.pem", b.pem)));
  EXPECT_TRUE(Verify(b.der));
}

TEST_F(DirCertStoreTest, VerifyAnswersLikeTheChainEngineForServerAuthentication) {
  TestCert root = MakeCA("Trusted Root");
  TestCert other = MakeCA("Untrusted Root");
  TestCert expired_root = MakeCert({.cn = "Expired Root", .not_before_days = -30, .not_after_days = -1});
  TestCert client_only_root = MakeCert({.cn = "Client Root", .ext_key_usage = "clientAuth"});
  TestCert not_ca = MakeCert({.cn = "Not A CA",
                              .basic_constraints = "critical,CA:FALSE",
                              .key_usage = "digitalSignature,keyCertSign"});
  for (const TestCert* t : {&root, &expired_root, &client_only_root, &not_ca}) {
    ASSERT_TRUE(store_->AddFile(Write("in", t->der)));
  }

  struct Case {
    std::string name;
    TestCert cert;
    bool want;
  } cases[] = {
      {"trusted root itself", root, true},
      {"leaf of trusted root", MakeLeaf(root), true},
      {"leaf with any usage", MakeCert({.cn = "any", .basic_constraints = "", .key_usage = ""}, &root), true},
      {"root not in store", other, false},
      {"leaf of root not in store", MakeLeaf(other), false},
      {"expired root itself", expired_root, false},
      {"leaf of expired root", MakeLeaf(expired_root), false},
      {"expired leaf", MakeCert({.cn = "old", .not_before_days = -10, .not_after_days = -2}, &root), false},
      {"leaf for client auth only", MakeCert({.cn = "c", .ext_key_usage = "clientAuth"}, &root), false},
      {"root restricted to client auth", client_only_root, false},
      {"server leaf of root restricted to client auth", MakeLeaf(client_only_root), false},
      {"leaf issued by a non-CA", MakeLeaf(not_ca), false},
  };
  for (const Case& c : cases) EXPECT_EQ(Verify(c.cert.der), c.want) << c.name;

  // Deleting the root takes the trust of its leaves with it.
  TestCert leaf = MakeLeaf(root);
  ASSERT_TRUE(store_->Delete(Sha1(root.der)));
  EXPECT_FALSE(Verify(leaf.der));
  EXPECT_FALSE(Verify(root.der));
}

TEST_F(DirCertStoreTest, MissingStoreIsEmptyAndGarbageIsNoAnswer) {
  TestCert a = MakeCA("Root A");
  EXPECT_THAT(Fingerprints(), IsEmpty());
  EXPECT_FALSE(Verify(a.der));
  EXPECT_FALSE(store_->VerifyServerAuth("garbage"));
  EXPECT_FALSE(store_->VerifyServerAuth(a.pem));  // PEM is not DER
}

}  // namespace
}  // namespace ambertide::platform
