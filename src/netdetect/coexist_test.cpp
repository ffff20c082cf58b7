#include "netdetect/coexist.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace ambertide::netdetect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CoexistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("netdetect-coexist-" + std::to_string(std::random_device{}()));
    fs::create_directories(root_);
    registry_ = platform::OpenFileRegistry(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void Install(std::string_view service, platform::RegView view = platform::RegView::k64) {
    platform::RegKey key{.view = view, .path = std::string(kServicesKey) + "\\" + std::string(service)};
    ASSERT_TRUE(registry_->Set(key, "Start", platform::RegistryValue::Dword(2)));
  }
  static std::vector<std::string> Names(const std::vector<Client>& clients) {
    std::vector<std::string> out;
    for (const auto& c : clients) {
      EXPECT_TRUE(c.Steers);
      out.push_back(c.Name);
    }
    return out;
  }

  fs::path root_;
  std::unique_ptr<platform::Registry> registry_;
};

TEST_F(CoexistTest, OneEntryPerDisplayNameSortedByName) {
  EXPECT_TRUE(Detect(*registry_).empty());
  Install("ZSATunnel");
  Install("zsaservice");  // key names match without regard to case
  Install("WireGuardManager");
  Install("PanGPS");
  Install("SomethingElse");
  Install("OpenVPNService", platform::RegView::k32);  // only the 64-bit view is read
  EXPECT_EQ(Names(Detect(*registry_)),
            (std::vector<std::string>{"Palo Alto GlobalProtect", "WireGuard", "Zscaler Client Connector"}));
}

TEST_F(CoexistTest, AnUnreadableRegistryCountsAsNothingInstalled) {
  Install("vpnagent");
  std::ofstream(root_ / "registry.json") << "not json";
  EXPECT_TRUE(Detect(*registry_).empty());
}

TEST(ClientCacheTest, DetectsAgainWhenEmptyOrTenMinutesOld) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  int calls = 0;
  std::vector<Client> found;
  ClientCache cache(
      [&] {
        ++calls;
        return found;
      },
      [&] { return now; });
  EXPECT_TRUE(cache.Get().empty());
  EXPECT_TRUE(cache.Get().empty());
  EXPECT_EQ(calls, 2);
  found = {Client{.Name = "OpenVPN"}};
  EXPECT_EQ(cache.Get().size(), 1u);
  found.clear();
  now += 9min;
  EXPECT_EQ(cache.Get().size(), 1u);
  EXPECT_EQ(calls, 3);
  now += 1min;
  EXPECT_TRUE(cache.Get().empty());
  EXPECT_EQ(calls, 4);
}

}  // namespace
}  // namespace ambertide::netdetect
