#include "platform/services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/linux/systemd_unit.h"
#include "platform/machine_root.h"
#include "platform/testing/systemctl_standin.h"
#include "securedir/test_dir.h"

namespace ambertide::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Sets an environment variable for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class SystemdTest : public ::testing::Test {
 protected:
  SystemdTest()
      : root_(dir_.path() / "machine"),
        standin_(dir_.path() / "systemctl", root_ / "etc/systemd/system"),
        root_env_(std::string(kMachineRootEnv).c_str(), root_.string()),
        path_env_("PATH", standin_.PathWithStandIn()),
        program_data_env_("ProgramData", "/srv/program data") {}

  void Boot() { fs::create_directories(root_ / "run/systemd/system"); }
  fs::path UnitFile() const { return root_ / "etc/systemd/system/AmbertideAgent.service"; }

  static ServiceDefinition Definition(fs::path program = "/opt/ambertide/ambertide-agent") {
    return ServiceDefinition{.name = "AmbertideAgent",
                             .display_name = "Ambertide Agent",
                             .description = "Steers AI traffic.",
                             .program = std::move(program),
                             .args = {"-system-proxy"}};
  }

  TestDir dir_;
  fs::path root_;
  testing::SystemctlStandIn standin_;
  ScopedEnv root_env_;
  ScopedEnv path_env_;
  ScopedEnv program_data_env_;
};

TEST_F(SystemdTest, WithoutSystemdTheManagerSaysSo) {
  auto m = ConnectServiceManager();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(),
            "connect to the service manager: systemd is not the init system of this machine (no " +
                (root_ / "run/systemd/system").string() +
                "), so services cannot be installed or removed here");
  EXPECT_THAT(standin_.Calls(), ElementsAre());
}

TEST_F(SystemdTest, CreateWritesTheUnitReloadsAndEnablesIt) {
  Boot();
  auto m = ConnectServiceManager();
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_FALSE((*m)->Open("AmbertideAgent"));
  EXPECT_TRUE(Is((*m)->Open("AmbertideAgent").error(), kErrServiceDoesNotExist));

  auto svc = (*m)->Create(Definition("/opt/My Apps/ambertide-agent"));
  ASSERT_TRUE(svc) << svc.error().text();
  std::string unit = ReadAll(UnitFile());
  EXPECT_EQ(systemd::GetKey(unit, "Service", "ExecStart"), R"("/opt/My Apps/ambertide-agent" -system-proxy)");
  EXPECT_EQ(systemd::GetKey(unit, "Unit", "Description"), "Ambertide Agent");
  EXPECT_EQ(systemd::GetKey(unit, "Unit", "X-Description"), "Steers AI traffic.");
  EXPECT_THAT(unit,
              HasSubstr("Environment=\"ProgramData=/srv/program data\"\nEnvironment=AMBERTIDE_MACHINE_ROOT=" +
                        root_.string() + "\n"));
  EXPECT_EQ(Mode(UnitFile()), 0644u);
  EXPECT_THAT(standin_.Calls(), ElementsAre("daemon-reload", "enable AmbertideAgent.service"));

  ASSERT_TRUE((*m)->Open("AmbertideAgent"));
  auto st = (*svc)->Query();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->state, ServiceState::kStopped);
  EXPECT_TRUE(Is((*svc)->Stop().error(), kErrServiceNotActive));

  standin_.ClearCalls();
  ASSERT_TRUE((*svc)->Start());
  standin_.Set("pid-AmbertideAgent.service", "4242");
  st = (*svc)->Query();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, ServiceState::kRunning);
  EXPECT_EQ(st->pid, 4242);
  ASSERT_TRUE((*svc)->Stop());
  ASSERT_TRUE((*svc)->Delete());
  EXPECT_FALSE(fs::exists(UnitFile()));
  EXPECT_THAT(standin_.Calls(),
              ElementsAre("start AmbertideAgent.service",
                          "show AmbertideAgent.service --property=LoadState,ActiveState,MainPID",
                          "show AmbertideAgent.service --property=LoadState,ActiveState,MainPID",
                          "stop --no-block AmbertideAgent.service", "disable AmbertideAgent.service",
                          "daemon-reload", "reset-failed AmbertideAgent.service"));
}

TEST_F(SystemdTest, UpdateKeepsTheAdministratorsSettingsAndFailuresCarrySystemctlsWords) {
  Boot();
  fs::create_directories(UnitFile().parent_path());
  WriteAll(UnitFile(), "[Unit]\nDescription=x\n\n[Service]\nUser=svc\nExecStart=/old -system-proxy\n");
  auto m = ConnectServiceManager();
  ASSERT_TRUE(m);
  auto svc = (*m)->Open("AmbertideAgent");
  ASSERT_TRUE(svc);
  ASSERT_TRUE((*svc)->Update(Definition()));
  ASSERT_TRUE((*svc)->SetRecovery(Definition()));
  std::string unit = ReadAll(UnitFile());
  EXPECT_EQ(systemd::GetKey(unit, "Service", "User"), "svc");
  EXPECT_EQ(systemd::GetKey(unit, "Service", "ExecStart"), "/opt/ambertide/ambertide-agent -system-proxy");
  EXPECT_EQ(systemd::GetKey(unit, "Service", "Restart"), "on-failure");
  EXPECT_EQ(systemd::GetKey(unit, "Install", "WantedBy"), "multi-user.target");

  standin_.Set("fail-start", "Job for AmbertideAgent.service failed.\nSee the journal.");
  auto started = (*svc)->Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(),
            "systemctl start AmbertideAgent.service: exit status 1: Job for AmbertideAgent.service failed.");
}

TEST(ServiceProcessTest, OnlyTheProcessSystemdStartedIsTheService) {
  {
    ScopedEnv exec_pid("SYSTEMD_EXEC_PID", std::to_string(::getpid()));
    EXPECT_TRUE(StartedByServiceManager());
  }
  {
    ScopedEnv exec_pid("SYSTEMD_EXEC_PID", std::to_string(::getpid() + 1));
    ScopedEnv invocation("INVOCATION_ID", "0123abcd");
    EXPECT_FALSE(StartedByServiceManager()) << "the supervisor's child inherits the variables";
  }
  EXPECT_FALSE(StartedByServiceManager());
}

// A handler that records what the service manager asks and ends when asked to stop or shut down.
class RecordingHandler : public ServiceHandler {
 public:
  int Execute(ServiceStatusSink& status) override {
    status.Report({.state = ServiceState::kRunning, .accepts_stop = true});
    ::kill(::getpid(), SIGTERM);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !requests_.empty(); });
    status.Report({.state = ServiceState::kStopPending, .wait_hint = 30000ms});
    return 7;
  }
  void Control(ServiceControl request) override {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    cv_.notify_all();
  }
  std::vector<ServiceControl> requests_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

TEST_F(SystemdTest, TerminationIsAStopUnlessTheSystemGoesDownAndSystemdHearsTheStates) {
  fs::path sock_path = dir_.path() / "notify";
  int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ScopedEnv notify("NOTIFY_SOCKET", sock_path.string());

  RecordingHandler stop;
  auto code = RunService("AmbertideAgent", stop);
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, 7);
  EXPECT_THAT(stop.requests_, ElementsAre(ServiceControl::kStop));

  standin_.Set("system-state", "stopping");
  RecordingHandler shutdown;
  ASSERT_EQ(RunService("AmbertideAgent", shutdown).value_or(-1), 7);
  EXPECT_THAT(shutdown.requests_, ElementsAre(ServiceControl::kShutdown));

  std::vector<std::string> messages;
  char buf[512];
  for (;;) {
    ssize_t n = ::recv(sock, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    messages.emplace_back(buf, static_cast<size_t>(n));
  }
  ::close(sock);
  const std::vector<std::string> one_run = {"READY=1\nSTATUS=running",
                                            "STOPPING=1\nSTATUS=stopping\nEXTEND_TIMEOUT_USEC=30000000",
                                            "STATUS=stopped"};
  std::vector<std::string> want = one_run;
  want.insert(want.end(), one_run.begin(), one_run.end());
  EXPECT_EQ(messages, want);
}

}  // namespace
}  // namespace ambertide::platform
