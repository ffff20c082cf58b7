// Standard error sent into a file and back: what the C runtime and the process's handle write lands in the
// file while the redirection lives, and standard error is itself again afterwards.
#include "platform/stderr_redirect.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/stderr_target.h"

namespace ambertide::platform {
namespace {

namespace fs = std::filesystem;

TEST(WinStderrRedirect, StandardErrorAppendsToTheFileWhileRedirected) {
  fs::path log = fs::temp_directory_path() / ("stderr-test-" + std::to_string(std::random_device{}()) + ".log");
  std::ofstream(log, std::ios::binary) << "before\n";
  EXPECT_FALSE(StderrWritesTo(log));
  {
    auto r = RedirectStderr(log);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(StderrWritesTo(log));
    std::fputs("from the runtime\n", stderr);
    std::fflush(stderr);
    DWORD n = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), "from the handle\n", 16, &n, nullptr);
  }
  EXPECT_FALSE(StderrWritesTo(log));
  std::ifstream in(log, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "before\nfrom the runtime\nfrom the handle\n");
  in.close();
  fs::remove(log);
  EXPECT_FALSE(RedirectStderr(fs::temp_directory_path() / "no such dir" / "x.log"));
}

}  // namespace
}  // namespace ambertide::platform
