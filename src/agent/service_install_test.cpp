#include "agent/service_install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

namespace ambertide::agent {
namespace {

using namespace std::chrono_literals;
using platform::ServiceState;
using ::testing::ElementsAre;

// A service manager that plays a script: what each call answers, recorded in the order asked.
struct Machine {
  bool installed = false;
  int marked_for_delete = 0;  // Create/Open fail with 1072 this many times (-1: always)
  std::deque<ServiceState> states{ServiceState::kStopped};  // answers of Query; the last one repeats
  int64_t pid = 0;
  std::optional<Error> stop_error;
  std::vector<std::string> calls;
  std::chrono::milliseconds slept{0};
  std::chrono::milliseconds process_waited{0};

  std::optional<Error> Marked() {
    if (marked_for_delete == 0) return std::nullopt;
    if (marked_for_delete > 0) --marked_for_delete;
    return Error(platform::kErrServiceMarkedForDelete);
  }
};

class FakeService : public platform::Service {
 public:
  explicit FakeService(Machine& m) : m_(m) {}
  Status Update(const platform::ServiceDefinition& def) override {
    m_.calls.push_back("update " + def.program.string() + " " + def.args.at(0));
    return Ok();
  }
  Status SetRecovery(const platform::ServiceDefinition& def) override {
    m_.calls.push_back("recovery " + std::to_string(def.restart_count) + "x" +
                       std::to_string(def.restart_delay.count()) + "ms reset " +
                       std::to_string(def.reset_period.count()) + "s");
    return Ok();
  }
  Result<platform::ServiceStatus> Query() override {
    m_.calls.push_back("query");
    ServiceState s = m_.states.front();
    if (m_.states.size() > 1) m_.states.pop_front();
    return platform::ServiceStatus{s, s == ServiceState::kStopped ? 0 : m_.pid};
  }
  Status Start() override {
    m_.calls.push_back("start");
    return Ok();
  }
  Status Stop() override {
    m_.calls.push_back("stop");
    if (m_.stop_error) return Fail(*m_.stop_error);
    return Ok();
  }
  Status Delete() override {
    m_.calls.push_back("delete");
    m_.installed = false;
    return Ok();
  }

 private:
  Machine& m_;
};

class FakeManager : public platform::ServiceManager {
 public:
  explicit FakeManager(Machine& m) : m_(m) {}
  Result<std::unique_ptr<platform::Service>> Open(std::string_view name) override {
    m_.calls.push_back("open " + std::string(name));
    if (!m_.installed) return Fail(platform::kErrServiceDoesNotExist);
    if (auto e = m_.Marked()) return Fail(*e);
    return std::make_unique<FakeService>(m_);
  }
  Result<std::unique_ptr<platform::Service>> Create(const platform::ServiceDefinition& def) override {
    m_.calls.push_back("create " + def.name + " \"" + def.display_name + "\" " + def.program.string() + " " +
                       def.args.at(0));
    if (auto e = m_.Marked()) return Fail(*e);
    m_.installed = true;
    return std::make_unique<FakeService>(m_);
  }

 private:
  Machine& m_;
};

class FakeWaiter : public platform::ProcessWaiter {
 public:
  explicit FakeWaiter(Machine& m) : m_(m) {}
  bool WaitFor(std::chrono::milliseconds timeout) override {
    m_.process_waited = timeout;
    return true;
  }

 private:
  Machine& m_;
};

ServiceDeps Deps(Machine& m) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  return ServiceDeps{
      .executable = [] { return Result<std::filesystem::path>("/opt/ambertide/ambertide-agent"); },
      .connect = [&m]() -> Result<std::unique_ptr<platform::ServiceManager>> {
        return std::make_unique<FakeManager>(m);
      },
      .open_process = [&m](int64_t pid) -> Result<std::unique_ptr<platform::ProcessWaiter>> {
        m.calls.push_back("open process " + std::to_string(pid));
        return std::make_unique<FakeWaiter>(m);
      },
      .sleep =
          [&m, now](std::chrono::milliseconds d) {
            m.slept += d;
            *now += d;
          },
      .now = [now] { return *now; },
  };
}

TEST(InstallServiceTest, CreatesSetsRecoveryAndStarts) {
  Machine m;
  ASSERT_TRUE(installService(Deps(m), true));
  EXPECT_THAT(m.calls, ElementsAre("open AmbertideAgent",
                                   "create AmbertideAgent \"Ambertide Agent\" /opt/ambertide/ambertide-agent "
                                   "-system-proxy",
                                   "recovery 3x1000ms reset 86400s", "query", "start"));
}

TEST(InstallServiceTest, UpdatesARunningServiceWithoutRestartingIt) {
  Machine m{.installed = true, .states = {ServiceState::kRunning}};
  ASSERT_TRUE(installService(Deps(m), true));
  EXPECT_THAT(m.calls,
              ElementsAre("open AmbertideAgent", "update /opt/ambertide/ambertide-agent -system-proxy",
                          "recovery 3x1000ms reset 86400s", "query"));
}

TEST(InstallServiceTest, NoStartLeavesItStopped) {
  Machine m;
  ASSERT_TRUE(installService(Deps(m), false));
  EXPECT_THAT(m.calls.back(), "recovery 3x1000ms reset 86400s");
}

TEST(InstallServiceTest, WaitsWhileTheOldServiceIsStillMarkedForDeletion) {
  Machine m{.marked_for_delete = 4};
  ASSERT_TRUE(installService(Deps(m), true));
  EXPECT_EQ(m.slept, 2000ms);
  EXPECT_EQ(std::count_if(m.calls.begin(), m.calls.end(), [](auto& c) { return c.starts_with("create"); }),
            5);
  EXPECT_EQ(m.calls.back(), "start");

  Machine forever{.marked_for_delete = -1};
  auto st = installService(Deps(forever), true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "the specified service has been marked for deletion");
  EXPECT_EQ(forever.slept, 30s);
  EXPECT_EQ(std::count_if(forever.calls.begin(), forever.calls.end(),
                          [](auto& c) { return c.starts_with("create"); }),
            61);
}

TEST(UninstallServiceTest, NotInstalledSaysSo) {
  Machine m;
  auto st = uninstallService(Deps(m));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "AmbertideAgent is not installed: the specified service does not exist as an installed service");
  EXPECT_TRUE(Is(st.error(), platform::kErrServiceDoesNotExist));
}

TEST(UninstallServiceTest, AStoppedServiceIsDeletedWithoutWaiting) {
  Machine m{.installed = true, .stop_error = Error(platform::kErrServiceNotActive)};
  ASSERT_TRUE(uninstallService(Deps(m)));
  EXPECT_THAT(m.calls, ElementsAre("open AmbertideAgent", "query", "stop", "delete"));
  EXPECT_EQ(m.slept, 0ms);
}

TEST(UninstallServiceTest, ARunningServiceIsStoppedAndItsProcessAwaitedBeforeTheDeletion) {
  Machine m{.installed = true,
            .states = {ServiceState::kRunning, ServiceState::kStopPending, ServiceState::kStopPending,
                       ServiceState::kStopped},
            .pid = 4242};
  ASSERT_TRUE(uninstallService(Deps(m)));
  EXPECT_THAT(m.calls, ElementsAre("open AmbertideAgent", "query", "open process 4242", "stop", "query",
                                   "query", "query", "delete"));
  EXPECT_EQ(m.slept, 600ms);
  EXPECT_EQ(m.process_waited, 10s);
}

TEST(UninstallServiceTest, AServiceThatDoesNotStopIsLeftInstalled) {
  Machine m{.installed = true, .states = {ServiceState::kRunning}, .pid = 7};
  auto st = uninstallService(Deps(m));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "the service did not stop within 30 s");
  EXPECT_EQ(m.slept, 30s);
  EXPECT_NE(m.calls.back(), "delete");

  Machine refused{.installed = true, .stop_error = Error("access is denied")};
  st = uninstallService(Deps(refused));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "access is denied");
  EXPECT_NE(refused.calls.back(), "delete");
}

}  // namespace
}  // namespace ambertide::agent
