// The service control manager under Wine: a service created with the seam, started, queried, stopped and
// deleted, running the stand-in service built beside this test through the seam's service host side.
#include "platform/services.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/windows/testing/standin.h"

namespace ambertide::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Queries until the service is in the state or 20 s have passed.
Result<ServiceStatus> WaitFor(Service& svc, ServiceState want) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    auto st = svc.Query();
    if (!st || st->state == want || std::chrono::steady_clock::now() >= deadline) return st;
    std::this_thread::sleep_for(100ms);
  }
}

class WinServices : public ::testing::Test {
 protected:
  void SetUp() override {
    auto scm = ConnectServiceManager();
    ASSERT_TRUE(scm) << scm.error().text();
    scm_ = std::move(*scm);
    std::string id = std::to_string(std::random_device{}());
    marker_ = fs::temp_directory_path() / ("service-test-" + id + ".txt");
    def_ = ServiceDefinition{.name = "AmbertideTest" + id,
                             .display_name = "Ambertide test service",
                             .description = "A service of the platform tests.",
                             .program = testing::StandinPath(L"service_standin.exe"),
                             .args = {"service", "AmbertideTest" + id, marker_.string()}};
  }
  void TearDown() override {
    if (scm_) {
      if (auto svc = scm_->Open(def_.name)) {
        (void)(*svc)->Stop();
        (void)(*svc)->Delete();
      }
    }
    std::error_code ec;
    fs::remove(marker_, ec);
  }

  std::unique_ptr<ServiceManager> scm_;
  ServiceDefinition def_;
  fs::path marker_;
};

TEST_F(WinServices, AServiceIsCreatedRunStoppedAndDeleted) {
  EXPECT_FALSE(StartedByServiceManager());
  auto missing = scm_->Open(def_.name);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrServiceDoesNotExist)) << missing.error().text();

  auto svc = scm_->Create(def_);
  ASSERT_TRUE(svc) << svc.error().text();
  auto st = (*svc)->Query();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->state, ServiceState::kStopped);
  EXPECT_EQ(st->pid, 0);
  auto not_running = (*svc)->Stop();
  ASSERT_FALSE(not_running);
  EXPECT_TRUE(Is(not_running.error(), kErrServiceNotActive)) << not_running.error().text();
  def_.display_name = "Ambertide test service, updated";
  auto updated = scm_->Open(def_.name);
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_TRUE((*updated)->Update(def_));

  ASSERT_TRUE((*svc)->Start());
  st = WaitFor(**svc, ServiceState::kRunning);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->state, ServiceState::kRunning);
  EXPECT_GT(st->pid, 0);
  EXPECT_TRUE((*svc)->Start()) << "starting a running service is not an error";

  ASSERT_TRUE((*svc)->Stop());
  st = WaitFor(**svc, ServiceState::kStopped);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->state, ServiceState::kStopped);
  std::ifstream in(marker_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "started_by_service_manager=1\ncontrol=stop\n");

  ASSERT_TRUE((*svc)->Delete());
  svc->reset();
  updated->reset();
  auto gone = scm_->Open(def_.name);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), kErrServiceDoesNotExist) || Is(gone.error(), kErrServiceMarkedForDelete))
      << gone.error().text();
}

TEST_F(WinServices, RecoveryIsSet) {
  auto svc = scm_->Create(def_);
  ASSERT_TRUE(svc) << svc.error().text();
  auto st = (*svc)->SetRecovery(def_);
  // Wine's service manager knows no failure actions ("Invalid level (124)").
  if (!st && testing::RunningUnderWine() && st.error().text().ends_with("(124)")) {
    GTEST_SKIP() << st.error().text();
  }
  EXPECT_TRUE(st) << st.error().text();
}

}  // namespace
}  // namespace ambertide::platform
