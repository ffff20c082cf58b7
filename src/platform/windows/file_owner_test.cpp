// A file's owner against the user this process runs as.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "platform/sessions.h"
#include "platform/windows/testing/standin.h"

namespace ambertide::platform {
namespace {

namespace fs = std::filesystem;

TEST(WinFileOwner, OurFilesAreOursAndTheSystemsAreNot) {
  fs::path mine = fs::temp_directory_path() / ("owner-test-" + std::to_string(std::random_device{}()));
  std::ofstream(mine) << "x";
  auto owned = OwnedByCurrentUser(mine);
  ASSERT_TRUE(owned) << owned.error().text();
  EXPECT_TRUE(*owned);
  fs::remove(mine);
  auto missing = OwnedByCurrentUser(mine);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind("owner of " + mine.string() + ": ", 0), 0u) << missing.error().text();

  // Windows gives the system's own files to TrustedInstaller; Wine gives every file to its one user.
  if (!testing::RunningUnderWine()) {
    wchar_t sys[MAX_PATH];
    UINT n = GetSystemDirectoryW(sys, MAX_PATH);
    auto system = OwnedByCurrentUser(fs::path(std::wstring(sys, n)) / L"ntdll.dll");
    ASSERT_TRUE(system) << system.error().text();
    EXPECT_FALSE(*system);
  }
}

}  // namespace
}  // namespace ambertide::platform
