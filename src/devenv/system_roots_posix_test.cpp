// The roots a developer tool is given off Windows: the distribution's bundle, then the stand-in store.
#include <gtest/gtest.h>

#include "catrust/testing/temp_dir.h"
#include "catrust/testing/test_certs.h"
#include "devenv/bundle.h"
#include "devenv/keeper.h"
#include "platform/atomic_file.h"
#include "platform/cert_store.h"
#include "platform/testing/test_env.h"

namespace ambertide::devenv {
namespace {

TEST(SystemRootsTest, TheDistributionsRootsAndTheStandInStore) {
  catrust::testing::TempDir root;
  auto ca = catrust::testing::MakeCA("Stand-in Root");
  ASSERT_TRUE(platform::WriteFileAtomic(root.path() / "ca.pem", ca.pem, platform::TempName::kDotTmp));
  ASSERT_TRUE(platform::OpenDirCertStore(root.path())->AddFile(root.path() / "ca.pem"));
  platform::testing::ScopedEnv env("AMBERTIDE_MACHINE_ROOT", root.path().string());
  auto pem = systemRoots();
  ASSERT_TRUE(pem) << pem.error().text();
  EXPECT_TRUE(pem->ends_with(ca.pem));
  EXPECT_NE(BuildBundle(*pem, "").find(ca.pem), std::string::npos);
}

}  // namespace
}  // namespace ambertide::devenv
