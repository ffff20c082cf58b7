// The agent with -system-proxy under its supervisor, the service host and the service installation, as
// processes: the public address keeps answering the PAC byte for byte and refuses tunnels with
// "agent_restarting" while the agent child is killed and restarted, the restarts follow the back-off, a
// changed listen address ends the supervisor with 75, and the system proxy comes back only when the
// supervisor stops. The service host logs to agent.log and marks a stop by an administrator for the next
// run; install-service and uninstall-service drive systemd through a systemctl stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/time.h"
#include "harness/agent.h"
#include "harness/files.h"
#include "platform/registry.h"
#include "platform/testing/systemctl_standin.h"

namespace ambertide::harness {
namespace {

namespace fs = std::filesystem;
using platform::RegistryValue;
using platform::RegKey;
using platform::RegView;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::string_view kInternetSettings =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr std::string_view kOldPac = "http://wpad.corp.example/old.pac";
constexpr std::string_view kRestartingBody =
    R"({"code":"agent_restarting","detail":"the Ambertide agent is restarting","status":503,)"
    R"("title":"Service Unavailable","type":"about:blank"})"
    "\n";

boost::json::value Str(std::string_view s) { return boost::json::string(s); }

// The processes whose parent is pid (the supervisor's agent child).
std::vector<int> ChildrenOf(int pid) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    int child = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), child);
    if (ec != std::errc() || end != name.data() + name.size()) continue;
    std::string stat = ReadText(e.path() / "stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 1));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid && state != "Z") out.push_back(child);
  }
  return out;
}

// One log line of the supervisor's process (its own or its child's), with its time.
struct LogEvent {
  SystemTime time;
  boost::json::object line;
  bool supervisor() const { return line.contains("component"); }
  std::string msg() const { return std::string(line.at("msg").as_string()); }
};

std::vector<LogEvent> Events(const ChildProcess& p) {
  std::vector<LogEvent> out;
  for (const auto& l : p.Lines(Stream::kStderr)) {
    auto obj = ParseLogLine(l);
    if (!obj || !obj->contains("time") || !obj->at("time").is_string()) continue;
    auto t = ParseRFC3339(std::string(obj->at("time").as_string()));
    if (t) out.push_back({*t, *obj});
  }
  return out;
}

class AgentSupervisorTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    if (HasFatalFailure()) return;
    if (AgentProgram().empty()) GTEST_SKIP() << "the agent is not part of this build";
  }

  AgentRun SupervisedRun(std::string name, boost::json::object config) {
    AgentRun run;
    run.name = name;
    run.dir = dir_ / name;
    run.machine_root = dir_ / (name + "-machine");
    run.config = std::move(config);
    run.extra_args = {"-system-proxy"};
    run.env = {{"AMBERTIDE_NO_SUPERVISOR", std::nullopt}};
    return run;
  }

  // The supervisor logs "started" first; the agent child's own "started" line says whether it manages the
  // system proxy.
  static bool WaitForChildStarts(ChildProcess& p, size_t n, Duration timeout = 30s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (p.Logs("started", {{"system_proxy", true}}).size() < n) {
      if (std::chrono::steady_clock::now() >= deadline || !p.Running()) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  static bool WaitForCount(ChildProcess& p, std::string_view msg, const LogAttrs& attrs, size_t n,
                           Duration timeout = 30s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (p.Logs(msg, attrs).size() < n) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  static std::optional<std::string> AutoConfigURL(const AgentRun& run) {
    auto reg = platform::OpenFileRegistry(run.machine_root);
    auto v = reg->Get(RegKey{.view = RegView::k64, .path = std::string(kInternetSettings)}, "AutoConfigURL");
    if (!v || !*v) return std::nullopt;
    return (*v)->AsString();
  }

  static void SeedAutoConfigURL(const AgentRun& run) {
    fs::create_directories(run.machine_root);
    auto reg = platform::OpenFileRegistry(run.machine_root);
    ASSERT_TRUE(reg->Set(RegKey{.view = RegView::k64, .path = std::string(kInternetSettings)},
                         "AutoConfigURL", RegistryValue::Sz(std::string(kOldPac))));
  }

  static void KillChild(ChildProcess& supervisor) {
    auto children = ChildrenOf(supervisor.pid());
    ASSERT_EQ(children.size(), 1u) << supervisor.Transcript();
    ::kill(children[0], SIGKILL);
  }
};

TEST_F(AgentSupervisorTest, ThePublicAddressAnswersWhileTheAgentIsKilledAndRestartedAfterTheBackoff) {
  AgentRun run = SupervisedRun("supervised", BaseConfig());
  SeedAutoConfigURL(run);
  Agent* agent = StartAgent(run);
  ASSERT_NE(agent, nullptr);
  ChildProcess& p = agent->process();
  ASSERT_TRUE(WaitForChildStarts(p, 1)) << p.Transcript();
  const std::string pac_url = "http://" + agent->listen() + "/proxy.pac";
  ASSERT_TRUE(p.WaitForLog("system_proxy_applied", {{"pac", Str(pac_url)}}, 10s)) << p.Transcript();
  EXPECT_EQ(p.Logs("started", {{"component", "supervisor"}, {"listen", Str(agent->listen())}}).size(), 1u);

  auto served = HttpCall(agent->port(), "GET", "/proxy.pac");
  ASSERT_TRUE(served) << served.error().text();
  ASSERT_EQ(served->status, 200);
  const std::string pac = served->body;
  EXPECT_THAT(pac, HasSubstr("PROXY " + agent->listen()));
  const fs::path cache = run.dir / "pac-cache.pac";
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ReadText(cache) != pac && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(ReadText(cache), pac) << "the supervisor keeps the PAC it relayed";
  EXPECT_EQ(FileMode(cache), 0600);

  // From now on the agents it starts fail at once (their configuration lacks the forward proxy).
  const std::string good_config = ReadText(agent->config_path());
  ASSERT_TRUE(WriteText(agent->config_path(), R"({"listen":")" + agent->listen() + R"("})"));
  KillChild(p);
  ASSERT_TRUE(
      p.WaitForLog("agent_exited", {{"level", "WARN"}, {"component", "supervisor"}, {"code", -1}}, 10s))
      << p.Transcript();

  // Nobody to relay to: the PAC byte for byte, tunnels refused as restarting, the system proxy in place.
  auto cached = HttpCall(agent->port(), "GET", "/proxy.pac");
  ASSERT_TRUE(cached) << cached.error().text();
  EXPECT_EQ(cached->status, 200);
  EXPECT_EQ(cached->body, pac);
  EXPECT_EQ(cached->Header("Content-Type"), "application/x-ns-proxy-autoconfig");
  auto tunnel = ConnectThrough(agent->port(), "api.openai.com:443");
  ASSERT_TRUE(tunnel) << tunnel.error().text();
  EXPECT_EQ(tunnel->response.status, 503);
  EXPECT_EQ(tunnel->response.Header("X-Ambertide-Agent"), "agent_restarting");
  EXPECT_EQ(tunnel->response.Header("Content-Type"), "application/problem+json");
  EXPECT_EQ(tunnel->response.body, kRestartingBody);
  EXPECT_EQ(AutoConfigURL(run), pac_url);

  ASSERT_TRUE(WaitForCount(p, "agent_exited", {{"code", 2}}, 2)) << p.Transcript();
  ASSERT_TRUE(WriteText(agent->config_path(), good_config));
  ASSERT_TRUE(WaitForChildStarts(p, 2)) << p.Transcript();
  auto relayed = HttpCall(agent->port(), "GET", "/proxy.pac");
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->body, pac);
  auto health = HttpCall(agent->port(), "GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200) << "the restarted agent answers through the public address again";

  // Each start came at least the back-off after the previous end: 1 s, then 2 s, then 4 s.
  std::vector<LogEvent> events = Events(p);
  std::vector<SystemTime> ends, starts;
  for (const auto& e : events) {
    if (e.supervisor() && e.msg() == "agent_exited") ends.push_back(e.time);
    bool child_first_line = !e.supervisor() && (e.msg() == "config" || e.msg() == "started");
    if (child_first_line && !ends.empty() && starts.size() < ends.size()) starts.push_back(e.time);
  }
  ASSERT_EQ(ends.size(), 3u) << p.Transcript();
  ASSERT_EQ(starts.size(), 3u) << p.Transcript();
  const std::chrono::milliseconds waits[] = {1000ms, 2000ms, 4000ms};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_GE(starts[i] - ends[i], waits[i] - 20ms) << "start " << i + 2;
  }

  // Stopping: the child stops without restoring; the supervisor restores afterwards.
  EXPECT_EQ(p.Stop(20s), 0) << p.Transcript();
  EXPECT_EQ(p.Logs("system_proxy_restored").size(), 1u) << p.Transcript();
  EXPECT_EQ(p.Logs("system_proxy_restored", {{"component", "supervisor"}}).size(), 1u);
  EXPECT_EQ(AutoConfigURL(run), kOldPac);
  EXPECT_FALSE(fs::exists(run.dir / "proxy-state.json"));
  ExpectNoSanitizerReports(p);
}

TEST_F(AgentSupervisorTest, BeforeAnyAgentServedThePacIsNotFoundAndOtherMachinesAreRefused) {
  // The agent refuses a listen address off loopback and never starts; the supervisor listens anyway.
  const uint16_t port = FreePort();
  boost::json::object config = BaseConfig();
  config["listen"] = "0.0.0.0:" + std::to_string(port);
  AgentRun run = SupervisedRun("fresh", config);
  Agent* agent = StartAgent(run);
  ASSERT_NE(agent, nullptr);
  ChildProcess& p = agent->process();
  ASSERT_TRUE(p.WaitForLog("agent_exited", {{"component", "supervisor"}, {"code", 2}}, 10s))
      << p.Transcript();

  auto pac = HttpCall(port, "GET", "/proxy.pac");
  ASSERT_TRUE(pac) << pac.error().text();
  EXPECT_EQ(pac->status, 404);
  EXPECT_EQ(pac->body, "404 page not found\n");
  auto tunnel = ConnectThrough(port, "api.openai.com:443");
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(tunnel->response.status, 503);
  EXPECT_EQ(tunnel->response.body, kRestartingBody);
  EXPECT_FALSE(fs::exists(run.dir / "pac-cache.pac"));

  if (auto ip = NonLoopbackAddress()) {
    auto conn = Conn::Dial(port, 5s, *ip);
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE(conn->WriteAll("GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto refused = ReadResponse(*conn);
    ASSERT_TRUE(refused) << refused.error().text();
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->body, ProblemBody("loopback_only", "the agent only serves this device", 403));
  }
  EXPECT_EQ(p.Stop(20s), 0) << p.Transcript();
}

TEST_F(AgentSupervisorTest, AChangedListenAddressEndsTheSupervisorWith75AndRestoresNothing) {
  AgentRun run = SupervisedRun("moved", BaseConfig());
  SeedAutoConfigURL(run);
  Agent* agent = StartAgent(run);
  ASSERT_NE(agent, nullptr);
  ChildProcess& p = agent->process();
  ASSERT_TRUE(WaitForChildStarts(p, 1)) << p.Transcript();

  boost::json::object moved = agent->run().config;
  const std::string new_listen = "127.0.0.1:" + std::to_string(FreePort());
  moved["listen"] = new_listen;
  ASSERT_TRUE(WriteText(agent->config_path(), json::Write(moved)));
  KillChild(p);
  EXPECT_EQ(p.Wait(30s), 75) << p.Transcript();
  EXPECT_EQ(p.Logs("agent_public_mismatch", {{"level", "WARN"},
                                             {"component", "supervisor"},
                                             {"supervisor", Str(agent->listen())},
                                             {"agent", Str(new_listen)}})
                .size(),
            1u)
      << p.Transcript();
  EXPECT_TRUE(p.Logs("system_proxy_restored").empty());
  EXPECT_TRUE(fs::exists(run.dir / "proxy-state.json")) << "the next supervisor restores from it";
  auto url = AutoConfigURL(run);
  ASSERT_TRUE(url);
  EXPECT_NE(*url, kOldPac);
  ExpectNoSanitizerReports(p);
}

// ---------------------------------------------------------------------------------------------------------
// The service host, started the way systemd starts a service's process.

class AgentServiceTest : public AgentSupervisorTest {
 protected:
  void SetUp() override {
    AgentSupervisorTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    standin_ = std::make_unique<platform::testing::SystemctlStandIn>(dir_ / "systemctl",
                                                                     machine_ / "etc/systemd/system");
  }

  boost::json::object ServiceConfig() {
    boost::json::object config = BaseConfig();
    config["listen"] = "127.0.0.1:" + std::to_string(FreePort());
    config["server"] = cloud_->api_url();
    return config;
  }

  std::unique_ptr<ChildProcess> StartService(const boost::json::object& config, std::string name) {
    fs::create_directories(service_dir_);
    EXPECT_TRUE(WriteText(service_dir_ / "agent.json", json::Write(config)));
    ProcessOptions po;
    po.program = "/bin/sh";
    // The process that systemd starts learns its own process id from SYSTEMD_EXEC_PID.
    po.args = {"-c",
               "export SYSTEMD_EXEC_PID=$$; exec \"$0\" \"$@\"",
               AgentProgram().string(),
               "-system-proxy",
               "-config",
               (service_dir_ / "agent.json").string()};
    po.env = AgentEnv(machine_);
    po.env["AMBERTIDE_NO_SUPERVISOR"] = std::nullopt;
    po.env["INVOCATION_ID"] = "0123456789abcdef";
    po.env["PATH"] = standin_->PathWithStandIn();
    po.log_dir = dir_.path();
    po.name = std::move(name);
    auto p = ChildProcess::Start(std::move(po));
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    return p ? std::move(*p) : nullptr;
  }

  // Waits for a line in agent.log that holds every needle.
  bool WaitForLogFile(const std::vector<std::string>& needles, Duration timeout = 30s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::istringstream in(ReadText(service_dir_ / "agent.log"));
      for (std::string line; std::getline(in, line);) {
        bool all = true;
        for (const auto& n : needles) all = all && line.find(n) != std::string::npos;
        if (all) return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
  }

  void TearDown() override {
    // The service's processes log into agent.log rather than to the test.
    std::string log = ReadText(service_dir_ / "agent.log");
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    AgentSupervisorTest::TearDown();
  }

  fs::path machine_ = dir_ / "service-machine";
  fs::path service_dir_ = dir_ / "service";
  std::unique_ptr<platform::testing::SystemctlStandIn> standin_;
};

TEST_F(AgentServiceTest, TheServiceLogsToAgentLogAndAnAdministratorsStopIsReportedByTheNextRun) {
  fs::create_directories(service_dir_);
  {
    std::ofstream big(service_dir_ / "agent.log", std::ios::binary);
    big << "old";
  }
  fs::resize_file(service_dir_ / "agent.log", 10485761);
  boost::json::object config = ServiceConfig();
  auto service = StartService(config, "service");
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(WaitForLogFile({R"("msg":"started")", R"("system_proxy":true)"}))
      << ReadText(service_dir_ / "agent.log");
  EXPECT_EQ(fs::file_size(service_dir_ / "agent.log.1"), 10485761u) << "moved aside at the service start";
  EXPECT_TRUE(WaitForLogFile({R"("component":"supervisor")", R"("msg":"started")"}));
  EXPECT_TRUE(service->Lines(Stream::kStderr).empty()) << service->Transcript();
  EXPECT_EQ(FileMode(service_dir_ / "agent.log"), 0600);

  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(30s), 0) << ReadText(service_dir_ / "agent.log");
  EXPECT_THAT(standin_->Calls(), ElementsAre("is-system-running"));
  auto marker = json::Parse(ReadText(service_dir_ / "service-stopped.json"));
  ASSERT_TRUE(marker) << ReadText(service_dir_ / "service-stopped.json");
  ASSERT_TRUE(marker->is_object());
  EXPECT_EQ(marker->as_object().at("os"), Str("linux"));
  EXPECT_TRUE(ParseRFC3339(std::string(marker->as_object().at("at").as_string())));
  EXPECT_EQ(FileMode(service_dir_ / "service-stopped.json"), 0600);
  EXPECT_TRUE(WaitForLogFile({R"("component":"supervisor")", R"("msg":"system_proxy_restored")"}, 1s));

  // The next run (here from the console) removes the marker and reports the repair.
  auto before = cloud_->Heartbeats();
  ASSERT_TRUE(before) << before.error().text();
  const int64_t received = before->at("received").as_int64();
  AgentRun next;
  next.name = "next";
  next.dir = service_dir_;
  next.machine_root = machine_;
  next.config = config;
  Agent* agent = StartAgent(next);
  ASSERT_NE(agent, nullptr);
  EXPECT_TRUE(
      agent->process().WaitForLog("tamper_repaired", {{"level", "WARN"}, {"kind", "service_stopped"}}, 10s))
      << agent->process().Transcript();
  EXPECT_FALSE(fs::exists(service_dir_ / "service-stopped.json"));
  auto beats = cloud_->HeartbeatsWhen(
      [received](const boost::json::object& h) { return h.at("received").as_int64() > received; }, 15s);
  ASSERT_TRUE(beats) << beats.error().text();
  const auto& report = beats->at("last").at("report").as_object();
  EXPECT_EQ(report.at("tamper_events"), boost::json::value(1)) << json::Write(report);
  EXPECT_EQ(json::Write(report.at("tamper_types")), R"(["service_stopped"])");
}

TEST_F(AgentServiceTest, AStopAtSystemShutdownWritesNoMarker) {
  standin_->Set("system-state", "stopping");
  auto service = StartService(ServiceConfig(), "service");
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(WaitForLogFile({R"("msg":"started")", R"("system_proxy":true)"}));
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(30s), 0) << ReadText(service_dir_ / "agent.log");
  EXPECT_FALSE(fs::exists(service_dir_ / "service-stopped.json"));
  EXPECT_TRUE(WaitForLogFile({R"("component":"supervisor")", R"("msg":"system_proxy_restored")"}, 1s));
}

// ---------------------------------------------------------------------------------------------------------
// install-service and uninstall-service

class ServiceCommandTest : public AgentServiceTest {
 protected:
  RawResult Command(std::vector<std::string> args) {
    EnvChanges env = AgentEnv(machine_);
    env["PATH"] = standin_->PathWithStandIn();
    auto r = RunAgentRaw(args, env, dir_.path());
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : RawResult{};
  }
  fs::path UnitFile() const { return machine_ / "etc/systemd/system/AmbertideAgent.service"; }
  void Boot() { fs::create_directories(machine_ / "run/systemd/system"); }
  static constexpr std::string_view kShow =
      "show AmbertideAgent.service --property=LoadState,ActiveState,MainPID";
};

TEST_F(ServiceCommandTest, InstallCreatesEnablesAndStartsAndAnUpdateLeavesARunningServiceRunning) {
  Boot();
  RawResult r = Command({"install-service"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "install-service: done\n");
  EXPECT_EQ(r.err, "");
  const std::string exe = fs::canonical(AgentProgram()).string();
  EXPECT_EQ(ReadText(UnitFile()),
            "[Unit]\n"
            "Description=Ambertide Agent\n"
            "X-Description=Steers this device's AI traffic to Ambertide, where prompts are masked.\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "StartLimitIntervalSec=0\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "NotifyAccess=main\n"
            "ExecStart=" +
                exe +
                " -system-proxy\n"
                "Environment=ProgramData=" +
                (machine_ / "ProgramData").string() +
                "\n"
                "Environment=AMBERTIDE_MACHINE_ROOT=" +
                machine_.string() +
                "\n"
                "Restart=on-failure\n"
                "RestartSec=1000ms\n"
                "KillMode=mixed\n"
                "TimeoutStopSec=30s\n"
                "\n"
                "[Install]\n"
                "WantedBy=multi-user.target\n");
  EXPECT_EQ(FileMode(UnitFile()), 0644);
  EXPECT_THAT(standin_->Calls(), ElementsAre("daemon-reload", "enable AmbertideAgent.service",
                                             "daemon-reload", kShow, "start AmbertideAgent.service"));
  EXPECT_EQ(standin_->Get("active-AmbertideAgent.service"), "active");

  // An administrator's own addition survives an update; a running service is not restarted.
  std::string unit = ReadText(UnitFile());
  unit.replace(unit.find("Type=notify"), 11, "Type=notify\nNice=5");
  ASSERT_TRUE(WriteText(UnitFile(), unit));
  standin_->ClearCalls();
  r = Command({"install-service"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(ReadText(UnitFile()), HasSubstr("Type=notify\nNice=5\n"));
  EXPECT_THAT(standin_->Calls(),
              ElementsAre("daemon-reload", "enable AmbertideAgent.service", "daemon-reload", kShow));
}

TEST_F(ServiceCommandTest, NoStartLeavesTheServiceStopped) {
  Boot();
  RawResult r = Command({"install-service", "-no-start"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "install-service: done\n");
  EXPECT_TRUE(fs::exists(UnitFile()));
  EXPECT_THAT(standin_->Calls(),
              ElementsAre("daemon-reload", "enable AmbertideAgent.service", "daemon-reload"));
}

TEST_F(ServiceCommandTest, UninstallStopsWaitsAndDeletes) {
  Boot();
  ASSERT_EQ(Command({"install-service"}).exit_code, 0);
  standin_->ClearCalls();
  RawResult r = Command({"uninstall-service"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "uninstall-service: done\n");
  EXPECT_FALSE(fs::exists(UnitFile()));
  EXPECT_THAT(standin_->Calls(), ElementsAre(kShow, kShow, "stop --no-block AmbertideAgent.service", kShow,
                                             "disable AmbertideAgent.service", "daemon-reload",
                                             "reset-failed AmbertideAgent.service"));

  // Not installed any more.
  r = Command({"uninstall-service"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "uninstall-service: AmbertideAgent is not installed: the specified service does not exist as an "
            "installed service\n");
}

TEST_F(ServiceCommandTest, AStoppedServiceIsDeletedWithoutWaiting) {
  Boot();
  ASSERT_EQ(Command({"install-service", "-no-start"}).exit_code, 0);
  standin_->ClearCalls();
  RawResult r = Command({"uninstall-service"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(standin_->Calls(), ElementsAre(kShow, kShow, "disable AmbertideAgent.service", "daemon-reload",
                                             "reset-failed AmbertideAgent.service"));
}

TEST_F(ServiceCommandTest, WithoutSystemdTheCommandsSaySo) {
  for (std::string_view name : {"install-service", "uninstall-service"}) {
    RawResult r = Command({std::string(name)});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              std::string(name) +
                  ": connect to the service manager: systemd is not the init system of this machine (no " +
                  (machine_ / "run/systemd/system").string() +
                  "), so services cannot be installed or removed here\n");
  }
  EXPECT_THAT(standin_->Calls(), ElementsAre());
}

TEST_F(ServiceCommandTest, ASystemctlFailureIsReportedWithItsOwnWords) {
  Boot();
  standin_->Set("fail-start", "Failed to start AmbertideAgent.service: Unit is masked.");
  RawResult r = Command({"install-service"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "install-service: systemctl start AmbertideAgent.service: exit status 1: Failed to start "
            "AmbertideAgent.service: Unit is masked.\n");
}

}  // namespace
}  // namespace ambertide::harness
