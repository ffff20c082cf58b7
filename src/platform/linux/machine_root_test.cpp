#include "platform/machine_root.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace ambertide::platform {
namespace {

namespace fs = std::filesystem;

TEST(MachineRoot, ComesFromTheEnvironmentWithADefault) {
  const char* saved = std::getenv("AMBERTIDE_MACHINE_ROOT");
  std::string saved_value = saved ? saved : "";
  ::setenv("AMBERTIDE_MACHINE_ROOT", "/tmp/some-root", 1);
  EXPECT_EQ(MachineRoot(), fs::path("/tmp/some-root"));
  ::setenv("AMBERTIDE_MACHINE_ROOT", "", 1);
  EXPECT_EQ(MachineRoot(), fs::path("/var/lib/ambertide-machine"));
  ::unsetenv("AMBERTIDE_MACHINE_ROOT");
  EXPECT_EQ(MachineRoot(), fs::path("/var/lib/ambertide-machine"));
  if (saved) ::setenv("AMBERTIDE_MACHINE_ROOT", saved_value.c_str(), 1);
}

}  // namespace
}  // namespace ambertide::platform
