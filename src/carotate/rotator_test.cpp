#include "carotate/rotator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "catrust/catrust.h"
#include "catrust/testing/fake_store.h"
#include "catrust/testing/temp_dir.h"
#include "catrust/testing/test_certs.h"
#include "platform/testing/test_env.h"

namespace ambertide::carotate {
namespace {

namespace fs = std::filesystem;
using catrust::testing::FakeStore;
using catrust::testing::MakeCA;
using catrust::testing::MakeLeaf;
using catrust::testing::TempDir;
using catrust::testing::TestCert;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Three generations of the organization CA, made once.
const TestCert& A() {
  static const TestCert c = MakeCA("CA A");
  return c;
}
const TestCert& B() {
  static const TestCert c = MakeCA("CA B");
  return c;
}
const TestCert& C() {
  static const TestCert c = MakeCA("CA C");
  return c;
}

std::string Fp(const TestCert& c) { return catrust::Sha256Hex(c.der); }

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), ::toupper);
  return s;
}

class RotatorTest : public ::testing::Test {
 protected:
  RotatorTest() : store_(std::make_shared<FakeStore>()), rotator_(StoreParams(tmp_.path(), store_)) {}

  fs::path File(std::string_view name) const { return tmp_.path() / name; }
  void Put(std::string_view name, const TestCert& c) { std::ofstream(File(name), std::ios::binary) << c.pem; }
  // The CA files as "<name>=<CN>" ("<name>=?" for content that is no certificate of the test).
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (std::string_view name : {kCurrentFile, kNextFile, kRetiringFile}) {
      if (!fs::exists(File(name))) continue;
      std::ifstream in(File(name), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      std::string who = "?";
      for (const TestCert* c : {&A(), &B(), &C()}) {
        if (ss.str() == c->pem) who = catrust::ParseCertificate(c->der)->subject.substr(3, 4);
      }
      out.push_back(std::string(name) + "=" + who);
    }
    return out;
  }
  // The trusted roots by common name.
  std::vector<std::string> Trusted() const {
    std::vector<std::string> out;
    for (const auto& [fp, der] : store_->roots)
      out.push_back(catrust::ParseCertificate(der)->subject.substr(3, 4));
    std::sort(out.begin(), out.end());
    return out;
  }
  void Trust(const TestCert& c) { store_->roots[catrust::Sha1Hex(c.der)] = c.der; }

 public:  // the states are named by pointers in tables
  // State "Single": org-ca.pem holds A, trusted.
  void Single() {
    Put(kCurrentFile, A());
    Trust(A());
  }
  // State "Overlap": A current and B next, both trusted.
  void Overlap() {
    Single();
    Put(kNextFile, B());
    Trust(B());
  }

 protected:
  static Block Of(std::vector<const TestCert*> certs, std::vector<std::string> retired = {}) {
    Block b;
    for (const TestCert* c : certs) b.Certificates.push_back(c->pem);
    b.Retired = std::move(retired);
    return b;
  }

  TempDir tmp_;
  std::shared_ptr<FakeStore> store_;
  Rotator rotator_;
};

TEST_F(RotatorTest, StepsMoveThroughTheRotationStates) {
  struct Case {
    std::string name;
    void (RotatorTest::*setup)();
    Block block;
    std::vector<std::string> files;
    std::vector<std::string> trusted;
    std::vector<std::string> ops;
  } cases[] = {
      {"single, list holds a new certificate: overlap",
       &RotatorTest::Single,
       Of({&A(), &B()}),
       {"org-ca.pem=CA A", "org-ca-next.pem=CA B"},
       {"CA A", "CA B"},
       {"add CN=CA B, O=Ambertide Test"}},
      {"single, only the current one listed: unchanged",
       &RotatorTest::Single,
       Of({&A()}),
       {"org-ca.pem=CA A"},
       {"CA A"},
       {}},
      {"single, current retired without successor: unchanged",
       &RotatorTest::Single,
       Of({&A()}, {Fp(A())}),
       {"org-ca.pem=CA A"},
       {"CA A"},
       {}},
      {"single, new one listed and current retired: promoted in one step",
       &RotatorTest::Single,
       Of({&A(), &B()}, {Fp(A())}),
       {"org-ca.pem=CA B"},
       {"CA B"},
       {"add CN=CA B, O=Ambertide Test", "delete CN=CA A, O=Ambertide Test"}},
      {"overlap, current retired: single with the successor",
       &RotatorTest::Overlap,
       Of({&A(), &B()}, {Fp(A())}),
       {"org-ca.pem=CA B"},
       {"CA B"},
       {"delete CN=CA A, O=Ambertide Test"}},
      {"overlap, successor retired: single again",
       &RotatorTest::Overlap,
       Of({&A(), &B()}, {Fp(B())}),
       {"org-ca.pem=CA A"},
       {"CA A"},
       {"delete CN=CA B, O=Ambertide Test"}},
      {"overlap, only the successor listed: unchanged",
       &RotatorTest::Overlap,
       Of({&B()}),
       {"org-ca.pem=CA A", "org-ca-next.pem=CA B"},
       {"CA A", "CA B"},
       {}},
      {"overlap, retired fingerprint in upper case",
       &RotatorTest::Overlap,
       Of({&A(), &B()}, {Upper(Fp(A()))}),
       {"org-ca.pem=CA B"},
       {"CA B"},
       {"delete CN=CA A, O=Ambertide Test"}},
      {"overlap, a newer successor: the last listed one is next",
       &RotatorTest::Overlap,
       Of({&A(), &C(), &B()}, {}),
       {"org-ca.pem=CA A", "org-ca-next.pem=CA B"},
       {"CA A", "CA B"},
       {}},
      {"no current file: listed one becomes next only",
       nullptr,
       Of({&A()}),
       {"org-ca-next.pem=CA A"},
       {"CA A"},
       {"add CN=CA A, O=Ambertide Test"}},
      {"no current file, all retired: nothing", nullptr, Of({&A()}, {Fp(A())}), {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::string_view n : {kCurrentFile, kNextFile, kRetiringFile}) fs::remove(File(n));
    store_->roots.clear();
    if (c.setup) (this->*c.setup)();
    store_->ops.clear();

    auto st = rotator_.Apply(c.block);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(Files(), c.files);
    EXPECT_EQ(Trusted(), c.trusted);
    EXPECT_EQ(store_->ops, c.ops);
  }
}

TEST_F(RotatorTest, TheOldCAIsDeletedFromTheStoreByItsSha1Fingerprint) {
  Overlap();
  ASSERT_TRUE(rotator_.Apply(Of({&A(), &B()}, {Fp(A())})));
  EXPECT_THAT(store_->deleted, ElementsAre(catrust::Sha1Hex(A().der)));
  // The promoted file is the successor in standard PEM, readable by the owner only.
  EXPECT_EQ(catrust::LoadOrgCA(File(kCurrentFile))->der, B().der);
  if (platform::testing::kHasModeBits) {
    EXPECT_EQ(fs::status(File(kCurrentFile)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  for (const auto& e : fs::directory_iterator(tmp_.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "temporary file left: " << e.path();
  }
}

TEST_F(RotatorTest, AnInvalidEntryFailsTheWholeStep) {
  Single();
  struct Case {
    std::string name;
    std::string entry;
    std::string error;
  } cases[] = {
      {"two blocks", B().pem + C().pem, "proxy_ca: expected exactly one PEM certificate"},
      {"leaf", MakeLeaf(B()).pem, "proxy_ca: not a CA certificate"},
  };
  for (const Case& c : cases) {
    Block block = Of({&B()}, {Fp(A())});
    block.Certificates.push_back(c.entry);
    auto st = rotator_.Apply(block);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), c.error) << c.name;
  }
  EXPECT_THAT(store_->ops, IsEmpty());
  EXPECT_THAT(Files(), ElementsAre("org-ca.pem=CA A"));
}

TEST_F(RotatorTest, ALeftoverRetiringFileGoesFirst) {
  Put(kCurrentFile, B());
  Trust(B());
  Put(kRetiringFile, A());
  Trust(A());
  ASSERT_TRUE(rotator_.Apply(Of({&B(), &C()})));
  EXPECT_THAT(store_->ops, ElementsAre("delete CN=CA A, O=Ambertide Test", "add CN=CA C, O=Ambertide Test"));
  EXPECT_THAT(Files(), ElementsAre("org-ca.pem=CA B", "org-ca-next.pem=CA C"));
}

TEST_F(RotatorTest, ASuccessorThatNoLongerLoadsIsDeleted) {
  Single();
  std::ofstream(File(kNextFile)) << "garbage";
  ASSERT_TRUE(rotator_.Apply(Of({&A()})));
  EXPECT_THAT(Files(), ElementsAre("org-ca.pem=CA A"));
  EXPECT_THAT(store_->ops, IsEmpty());
}

TEST_F(RotatorTest, ACrashDuringPromotionIsCompletedByTheNextStep) {
  // The files as a promotion from A to B leaves them after each of its steps; A and B both still trusted.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string_view, const TestCert*>> files;
    std::vector<std::string> want_files;
  } cases[] = {
      {"after writing org-ca-retiring.pem",
       {{kCurrentFile, &A()}, {kNextFile, &B()}, {kRetiringFile, &A()}},
       {"org-ca.pem=CA B"}},
      {"after writing org-ca.pem",
       {{kCurrentFile, &B()}, {kNextFile, &B()}, {kRetiringFile, &A()}},
       // The successor's copy under org-ca-next.pem stays until a later block replaces or retires it.
       {"org-ca.pem=CA B", "org-ca-next.pem=CA B"}},
      {"after deleting org-ca-next.pem", {{kCurrentFile, &B()}, {kRetiringFile, &A()}}, {"org-ca.pem=CA B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::string_view n : {kCurrentFile, kNextFile, kRetiringFile}) fs::remove(File(n));
    store_->roots.clear();
    Trust(A());
    Trust(B());
    for (const auto& [name, cert] : c.files) Put(name, *cert);
    Rotator fresh(StoreParams(tmp_.path(), store_));  // a restarted agent
    ASSERT_TRUE(fresh.Apply(Of({&A(), &B()}, {Fp(A())})));
    EXPECT_EQ(Files(), c.want_files);
    EXPECT_THAT(Trusted(), ElementsAre("CA B"));
    EXPECT_THAT(fresh.Fingerprints(), ::testing::Each(Fp(B())));
    // And nothing changes on the next heartbeat.
    store_->ops.clear();
    ASSERT_TRUE(fresh.Reconcile());
    EXPECT_THAT(store_->ops, IsEmpty());
  }
}

TEST_F(RotatorTest, AFailedStoreOperationLosesNothingAndIsRetried) {
  Single();
  Block overlap = Of({&A(), &B()});
  Block retire = Of({&A(), &B()}, {Fp(A())});

  // Installing the successor fails: it is written but not trusted, and the current CA is untouched.
  store_->fail_add = "certutil -addstore: access denied";
  auto st = rotator_.Apply(overlap);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "install org-ca-next.pem: certutil -addstore: access denied");
  EXPECT_THAT(Files(), ElementsAre("org-ca.pem=CA A", "org-ca-next.pem=CA B"));
  EXPECT_THAT(Trusted(), ElementsAre("CA A"));
  EXPECT_THAT(rotator_.Fingerprints(), ElementsAre(Fp(A())));
  store_->fail_add.reset();
  ASSERT_TRUE(rotator_.Reconcile());
  EXPECT_THAT(Trusted(), ElementsAre("CA A", "CA B"));
  EXPECT_THAT(rotator_.Fingerprints(), ElementsAre(Fp(A()), Fp(B())));

  // Removing the old CA fails: the switch is made, the old CA stays recorded for the next try.
  store_->fail_delete = "certutil -delstore: the store is locked";
  st = rotator_.Apply(retire);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "remove org-ca-retiring.pem: certutil -delstore: the store is locked");
  EXPECT_THAT(Files(), ElementsAre("org-ca.pem=CA B", "org-ca-retiring.pem=CA A"));
  EXPECT_THAT(Trusted(), ElementsAre("CA A", "CA B"));
  ASSERT_FALSE(rotator_.Reconcile());  // still failing: still recorded
  EXPECT_THAT(Files(), ElementsAre("org-ca.pem=CA B", "org-ca-retiring.pem=CA A"));
  store_->fail_delete.reset();
  ASSERT_TRUE(rotator_.Reconcile());
  EXPECT_THAT(Files(), ElementsAre("org-ca.pem=CA B"));
  EXPECT_THAT(Trusted(), ElementsAre("CA B"));
  EXPECT_THAT(rotator_.Fingerprints(), ElementsAre(Fp(B())));
}

TEST_F(RotatorTest, AStoreThatCannotAnswerInstallsButNeverRemoves) {
  Overlap();
  store_->fail_verify = "store unreadable";
  ASSERT_TRUE(rotator_.Apply(Of({&A(), &B()}, {Fp(B())})));
  // The retired successor cannot be asked about, so it is only deleted; its trust stays.
  EXPECT_THAT(Files(), ElementsAre("org-ca.pem=CA A"));
  EXPECT_THAT(store_->ops, IsEmpty());
  EXPECT_THAT(rotator_.Fingerprints(), IsEmpty());
  ASSERT_TRUE(rotator_.Apply(Of({&A(), &C()})));
  EXPECT_THAT(store_->ops, ElementsAre("add CN=CA C, O=Ambertide Test"));
}

TEST_F(RotatorTest, TheApprovalNoteDoesNotStallARetirement) {
  Overlap();
  store_->sticky.insert(A().der);  // kept trusted by a setting outside the store
  ASSERT_TRUE(rotator_.Apply(Of({&A(), &B()}, {Fp(A())})));
  EXPECT_THAT(Files(), ElementsAre("org-ca.pem=CA B"));
  EXPECT_THAT(Trusted(), ElementsAre("CA B"));
}

TEST_F(RotatorTest, NothingHappensWithoutABlock) {
  Overlap();
  ASSERT_TRUE(rotator_.Reconcile());
  ASSERT_TRUE(rotator_.Apply(std::nullopt));
  ASSERT_TRUE(rotator_.Reconcile());
  EXPECT_THAT(store_->ops, IsEmpty());
  EXPECT_THAT(rotator_.Fingerprints(), ElementsAre(Fp(A()), Fp(B())));
  store_->roots.erase(catrust::Sha1Hex(A().der));
  EXPECT_THAT(rotator_.Fingerprints(), ElementsAre(Fp(B())));  // an untrusted file is left out
}

TEST_F(RotatorTest, RemoveAllUntrustsTheRotationFilesAndKeepsThem) {
  Overlap();
  Put(kRetiringFile, C());
  Trust(C());
  auto p = StoreParams(tmp_.path(), store_);
  store_->fail_delete = "locked";
  auto st = RemoveAll(tmp_.path(), p.Trusted, p.Remove);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "remove org-ca-next.pem: locked\nremove org-ca-retiring.pem: locked");

  store_->fail_delete.reset();
  ASSERT_TRUE(RemoveAll(tmp_.path(), p.Trusted, p.Remove));
  EXPECT_THAT(Trusted(), ElementsAre("CA A"));
  EXPECT_THAT(Files(), ElementsAre("org-ca.pem=CA A", "org-ca-next.pem=CA B", "org-ca-retiring.pem=CA C"));
  ASSERT_TRUE(RemoveAll(tmp_.path(), p.Trusted, p.Remove));  // nothing trusted any more: nothing to do
  fs::remove(File(kNextFile));
  fs::remove(File(kRetiringFile));
  ASSERT_TRUE(RemoveAll(tmp_.path(), p.Trusted, p.Remove));
}

TEST_F(RotatorTest, TheAgentEntriesLogFailuresAndReportFingerprints) {
  std::vector<std::string> lines;
  Logger log([&](std::string_view line) { lines.emplace_back(line); });
  Single();
  applyProxyCA(rotator_, Of({&A(), &B()}), log);
  EXPECT_THAT(lines, IsEmpty());
  EXPECT_THAT(reconcileProxyCA(rotator_, log), ElementsAre(Fp(A()), Fp(B())));

  Block bad = Of({&A()});
  bad.Certificates.push_back(MakeLeaf(A()).pem);
  applyProxyCA(rotator_, bad, log);
  EXPECT_THAT(reconcileProxyCA(rotator_, log), ElementsAre(Fp(A()), Fp(B())));
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    EXPECT_THAT(line,
                ::testing::HasSubstr(
                    R"("level":"WARN","msg":"proxy_ca_rotation","error":"proxy_ca: not a CA certificate"})"));
  }
}

TEST(RotatorMachineStoreTest, RotatesOnTheStandInStore) {
  TempDir tmp;
  auto store = std::shared_ptr<platform::CertStore>(platform::OpenDirCertStore(tmp.path() / "machine"));
  fs::path dir = tmp.path() / "agent";
  fs::create_directories(dir);
  std::ofstream(dir / kCurrentFile) << A().pem;
  ASSERT_TRUE(catrust::Install(*store, dir / kCurrentFile));
  Rotator rotator(StoreParams(dir, store));

  ASSERT_TRUE(rotator.Apply(Block{.Certificates = {A().pem, B().pem}}));
  EXPECT_THAT(rotator.Fingerprints(), ElementsAre(Fp(A()), Fp(B())));
  ASSERT_TRUE(rotator.Apply(Block{.Certificates = {B().pem}, .Retired = {Fp(A())}}));
  EXPECT_THAT(rotator.Fingerprints(), ElementsAre(Fp(B())));
  auto roots = store->List();
  ASSERT_TRUE(roots);
  ASSERT_EQ(roots->size(), 1u);
  EXPECT_EQ((*roots)[0].der, B().der);
  EXPECT_FALSE(fs::exists(dir / kNextFile));
  EXPECT_FALSE(fs::exists(dir / kRetiringFile));
}

}  // namespace
}  // namespace ambertide::carotate
