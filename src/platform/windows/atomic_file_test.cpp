#include "platform/atomic_file.h"

#include <aclapi.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <random>

#include "platform/append_file.h"
#include "platform/env.h"
#include "platform/host.h"

namespace ambertide::platform {
namespace {

namespace fs = std::filesystem;

class WinFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ambertide-test-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(WinFilesTest, ReplacesAtomicallyWithEitherTempName) {
  for (TempName temp : {TempName::kDotTmp, TempName::kHiddenRandom}) {
    fs::path f = dir_ / "state.json";
    ASSERT_TRUE(WriteFileAtomic(f, "old", temp));
    ASSERT_TRUE(WriteFileAtomic(f, std::string("new\0bytes", 9), temp));
    EXPECT_EQ(*ReadFile(f), std::string("new\0bytes", 9));
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++entries;
    EXPECT_EQ(entries, 1u);  // no temporary file left behind
    fs::remove(f);
  }
}

TEST_F(WinFilesTest, ReadOnlyModeStillReplaceable) {
  fs::path f = dir_ / "ro.txt";
  ASSERT_TRUE(WriteFileAtomic(f, "one", TempName::kDotTmp, 0444));
  ASSERT_TRUE(WriteFileAtomic(f, "two", TempName::kDotTmp, 0444));
  EXPECT_EQ(*ReadFile(f), "two");
}

TEST_F(WinFilesTest, WriteViaRefusesExistingTemporary) {
  fs::path f = dir_ / "target";
  fs::path tmp = dir_ / "target.123";
  ASSERT_TRUE(WriteFileAtomic(tmp, "squatter", TempName::kDotTmp));
  EXPECT_FALSE(WriteFileVia(f, tmp, "data", kOwnerOnly));
  ASSERT_TRUE(fs::remove(tmp));
  ASSERT_TRUE(WriteFileVia(f, tmp, "data", kOwnerOnly));
  EXPECT_EQ(*ReadFile(f), "data");
  EXPECT_FALSE(fs::exists(tmp));
}

TEST_F(WinFilesTest, OwnerOnlyDirCreatesParentsAndIsIdempotent) {
  fs::path d = dir_ / "a" / "b" / "Ambertide";
  ASSERT_TRUE(CreateOwnerOnlyDir(d));
  EXPECT_TRUE(fs::is_directory(d));
  ASSERT_TRUE(CreateOwnerOnlyDir(d));
  ASSERT_TRUE(WriteFileAtomic(d / "f", "x", TempName::kDotTmp));
  ASSERT_TRUE(WriteFileAtomic(dir_ / "file", "x", TempName::kDotTmp));
  EXPECT_FALSE(CreateOwnerOnlyDir(dir_ / "file"));
}

bool UnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The list is stored as given. Wine keeps the entries but neither enforces them nor reports the protected
// flag, so that flag (and enforcement) is checked only on real Windows.
TEST_F(WinFilesTest, OwnerOnlyDirHasProtectedList) {
  fs::path d = dir_ / "Ambertide";
  ASSERT_TRUE(CreateOwnerOnlyDir(d));
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(d.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                  nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  if (!UnderWine()) {
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
  }
  ASSERT_NE(dacl, nullptr);
  EXPECT_EQ(dacl->AceCount, 3);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
    EXPECT_EQ(ace->AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(ace->AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE), OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  }
  LocalFree(sd);
}

TEST_F(WinFilesTest, AppendAddsAtTheEnd) {
  fs::path f = dir_ / "agent.log";
  {
    auto a = OpenAppend(f);
    ASSERT_TRUE(a);
    ASSERT_TRUE((*a)->Append("one\n"));
  }
  auto b = OpenAppend(f);
  ASSERT_TRUE(b);
  ASSERT_TRUE((*b)->Append("two\n"));
  EXPECT_EQ(*ReadFile(f), "one\ntwo\n");
  EXPECT_FALSE(ReadFile(dir_ / "missing"));
}

TEST(WinHostTest, ExecutableHostAndEnvironment) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->extension(), ".exe");
  auto host = HostName();
  ASSERT_TRUE(host);
  EXPECT_FALSE(host->empty());
  EXPECT_FALSE(Getenv("AMBERTIDE_SURELY_UNSET_VARIABLE").has_value());
  EXPECT_EQ(GetenvOr("AMBERTIDE_SURELY_UNSET_VARIABLE", "d"), "d");
  EXPECT_TRUE(Getenv("SystemRoot").has_value());
}

}  // namespace
}  // namespace ambertide::platform
