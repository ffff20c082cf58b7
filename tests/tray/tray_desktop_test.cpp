// ambertide-tray in a desktop session played by the test: a private D-Bus session bus, a panel that reads
// the icon, tooltip and menu the tray publishes and clicks them, and a notification service that records
// what is shown and clicks notifications; the real agent and devcloud behind the tray.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "harness/agent.h"
#include "harness/files.h"
#include "tray/app/app.h"
#include "tray/desktop_shell.h"
#include "tray/entry/entry.h"
#include "tray/view/view.h"

namespace ambertide::harness {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::filesystem::path TrayProgram() { return AMBERTIDE_TRAY_BIN; }

// A one-shot run of the tray, with no sanitizer report on its standard error.
Result<CommandResult> RunTray(const std::vector<std::string>& args, const EnvChanges& env,
                              Duration timeout = 40s) {
  std::vector<std::string> argv{TrayProgram().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunCommand(argv, timeout, env);
  if (r) {
    EXPECT_THAT(r->err, Not(HasSubstr("Sanitizer"))) << r->err;
    EXPECT_THAT(r->err, Not(HasSubstr("runtime error"))) << r->err;
  }
  return r;
}

class TrayDesktopTest : public AgentTest {
 protected:
  void SetUp() override {
    if (AgentProgram().empty()) GTEST_SKIP() << "the agent is not part of this build";
    if (!PrivateBus::Installed()) GTEST_SKIP() << "dbus-daemon is not installed (scripts/bootstrap)";
    AgentTest::SetUp();
    if (HasFatalFailure()) return;
    auto bus = PrivateBus::Start(dir_ / "bus");
    ASSERT_TRUE(bus) << bus.error().text();
    bus_ = std::move(*bus);
    auto shell = DesktopShell::Start(bus_->address());
    ASSERT_TRUE(shell) << shell.error().text();
    shell_ = std::move(*shell);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "runtime");
  }

  void TearDown() override {
    for (auto& t : trays_) {
      if (t->Running()) t->Stop(5s);
      ExpectNoSanitizerReports(*t);
    }
    trays_.clear();
    shell_.reset();
    AgentTest::TearDown();
  }

  static std::string Pipe(const fs::path& machine_root) {
    return (machine_root / "pipes" / "ambertide-agent").string();
  }

  EnvChanges TrayEnv(const fs::path& machine_root) {
    return {{"DBUS_SESSION_BUS_ADDRESS", bus_->address()},
            {"AMBERTIDE_AGENT_PIPE", Pipe(machine_root)},
            {"AMBERTIDE_MACHINE_ROOT", machine_root.string()},
            {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
            {"XDG_DATA_HOME", (dir_ / "home" / "data").string()},
            {"HOME", (dir_ / "home").string()},
            // Window processes find no web engine here and say so (the browser tests open real windows).
            {"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", (dir_ / "no-engine").string()},
            {"LANGUAGE", std::nullopt},
            {"LC_ALL", std::nullopt},
            {"LC_MESSAGES", std::nullopt},
            {"LANG", "en_US.UTF-8"}};
  }

  ChildProcess* StartTray(const fs::path& machine_root, std::vector<std::string> args = {},
                          std::string name = "tray") {
    auto p = ChildProcess::Start({.program = TrayProgram(),
                                  .args = std::move(args),
                                  .env = TrayEnv(machine_root),
                                  .log_dir = dir_.path(),
                                  .name = name});
    EXPECT_TRUE(p) << p.error().text();
    if (!p) return nullptr;
    trays_.push_back(std::move(*p));
    return trays_.back().get();
  }

  // The agent's pipe answers once it logged "local_api_listening".
  Agent* StartListening(AgentRun run) {
    Agent* agent = StartAgent(std::move(run));
    if (agent != nullptr) {
      EXPECT_TRUE(agent->process().WaitForLog("local_api_listening", {}, 10s))
          << agent->process().Transcript();
    }
    return agent;
  }

  AgentRun UnmanagedRun(const std::string& name) {
    AgentRun run;
    run.name = name;
    run.dir = dir_ / name;
    run.machine_root = dir_ / (name + "-machine");
    fs::create_directories(run.dir);
    fs::create_directories(run.machine_root);
    run.config = BaseConfig();
    return run;
  }

  // An agent directory as enrollment leaves it for the device the platform knows.
  AgentRun EnrolledRun(const std::string& name) {
    AgentRun run = UnmanagedRun(name);
    auto enroll = cloud_->Control("GET", "/control/enroll");
    EXPECT_TRUE(enroll && enroll->is_object());
    std::string org_ca;
    if (enroll && enroll->is_object()) {
      if (auto* ca = enroll->as_object().if_contains("ca_certificate_pem"); ca && ca->is_string()) {
        org_ca = std::string(ca->as_string());
      }
    }
    EXPECT_TRUE(WriteText(run.dir / "device.key", std::string(kTestKey) + "\n"));
    EXPECT_TRUE(WriteText(run.dir / "org-ca.pem", org_ca));
    auto public_key = cloud_->PolicyPublicKey();
    EXPECT_TRUE(public_key) << public_key.error().text();
    run.config.erase("key");
    run.config["key_file"] = (run.dir / "device.key").string();
    run.config["device_id"] = kTestDeviceId;
    run.config["server"] = cloud_->api_url();
    run.config["policy_public_key"] = public_key ? *public_key : "";
    return run;
  }

  std::string WaitForItem() {
    auto item = shell_->WaitForItem(15s);
    EXPECT_TRUE(item) << "the tray registered no item";
    return item.value_or("");
  }

  std::optional<std::string> TooltipWhen(const std::string& item,
                                         const std::function<bool(const std::string&)>& pred,
                                         std::chrono::milliseconds timeout = 20s) {
    return Eventually<std::string>([&] { return shell_->Tooltip(item); }, pred, timeout);
  }

  std::optional<std::string> IconWhen(const std::string& item,
                                      const std::function<bool(const std::string&)>& pred,
                                      std::chrono::milliseconds timeout = 20s) {
    return Eventually<std::string>([&] { return shell_->IconState(item); }, pred, timeout);
  }

  int MenuId(const std::string& item, std::string_view label) {
    auto menu = shell_->Menu(item);
    EXPECT_TRUE(menu) << menu.error().text();
    if (!menu) return -1;
    for (const auto& e : *menu) {
      if (e.label == label) return e.id;
    }
    ADD_FAILURE() << "no menu item " << label;
    return -1;
  }

  // Waits for the tray's stderr line of a window process that started in this mode.
  bool WaitForWindow(ChildProcess* tray, std::string_view mode, std::string_view extra = "") {
    std::string want =
        "msg=window error=\"the Microsoft Edge WebView2 runtime is not available\" mode=" + std::string(mode);
    return tray
        ->WaitForLine(
            Stream::kStderr,
            [&](std::string_view l) {
              return l.find(want) != std::string_view::npos && l.find(extra) != std::string_view::npos;
            },
            15s)
        .has_value();
  }

  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<DesktopShell> shell_;
  std::vector<std::unique_ptr<ChildProcess>> trays_;
};

TEST_F(TrayDesktopTest, IconTooltipAndMenuFollowTheAgentAndItsClicksWork) {
  AgentRun run = UnmanagedRun("agent");
  Agent* agent = StartListening(run);
  ASSERT_NE(agent, nullptr);
  ChildProcess* tray = StartTray(run.machine_root);
  ASSERT_NE(tray, nullptr);
  std::string item = WaitForItem();
  ASSERT_FALSE(item.empty()) << tray->Transcript();

  auto up_tip = TooltipWhen(item, [](const std::string& t) {
    return t.starts_with("Ambertide: ") && t != "Ambertide: Protection is off";
  });
  ASSERT_TRUE(up_tip) << tray->Transcript();
  auto up_icon = IconWhen(item, [](const std::string& s) { return !s.empty() && s != "off"; });
  ASSERT_TRUE(up_icon);
  auto menu = shell_->Menu(item);
  ASSERT_TRUE(menu) << menu.error().text();
  ASSERT_EQ(menu->size(), 12u);
  EXPECT_EQ((*menu)[0].label, up_tip->substr(std::string("Ambertide: ").size()))
      << "the status line is the title";
  EXPECT_FALSE((*menu)[0].enabled);
  EXPECT_EQ((*menu)[2].type, "separator");
  EXPECT_EQ((*menu)[3].label, "Open Ambertide");
  EXPECT_EQ((*menu)[3].tooltip, "Show protection status and today's activity");
  EXPECT_EQ((*menu)[8].label, "Sync policy");
  EXPECT_FALSE((*menu)[8].enabled) << "an unmanaged agent has no policy to sync";
  EXPECT_EQ((*menu)[11].label, "Quit Ambertide menu");

  // Protection fails: the agent stops. The icon, tooltip and status line say so, and one notification tells.
  EXPECT_EQ(agent->process().Stop(), 0);
  ASSERT_TRUE(TooltipWhen(item, [](const std::string& t) { return t == "Ambertide: Protection is off"; }))
      << tray->Transcript();
  EXPECT_TRUE(IconWhen(item, [](const std::string& s) { return s == "off"; }));
  EXPECT_TRUE(shell_->WaitForNotifications(
      [](const std::vector<Shown>& n) {
        return std::any_of(n.begin(), n.end(),
                           [](const Shown& s) { return s.summary == "Protection is off"; });
      },
      5s));
  auto off_menu = shell_->Menu(item);
  ASSERT_TRUE(off_menu);
  EXPECT_EQ((*off_menu)[0].label, "Protection is off");

  // And recovers.
  run.name = "agent-again";
  ASSERT_NE(StartListening(run), nullptr);
  EXPECT_TRUE(TooltipWhen(item, [&](const std::string& t) { return t == *up_tip; })) << tray->Transcript();
  EXPECT_TRUE(IconWhen(item, [&](const std::string& s) { return s == *up_icon; }));

  // Menu clicks start windows from the tray's own executable; a left click toggles the popover.
  ASSERT_TRUE(shell_->Click(item, MenuId(item, "Details…")));
  EXPECT_TRUE(WaitForWindow(tray, "details")) << tray->Transcript();
  ASSERT_TRUE(shell_->Activate(item));
  EXPECT_TRUE(WaitForWindow(tray, "popover")) << tray->Transcript();
  EXPECT_TRUE(tray->Running());

  // Quit ends the menu process with 0.
  ASSERT_TRUE(shell_->Click(item, MenuId(item, "Quit Ambertide menu")));
  EXPECT_EQ(tray->Wait(10s), std::optional<int>(0)) << tray->Transcript();
}

TEST_F(TrayDesktopTest, ASecondMenuProcessExitsAtOnceAndAMissingAgentShowsOff) {
  fs::path machine = dir_ / "no-agent-machine";
  fs::create_directories(machine);
  ChildProcess* first = StartTray(machine);
  ASSERT_NE(first, nullptr);
  std::string item = WaitForItem();
  ASSERT_FALSE(item.empty());
  EXPECT_TRUE(TooltipWhen(item, [](const std::string& t) { return t == "Ambertide: Protection is off"; }));

  ChildProcess* second = StartTray(machine, {}, "second");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->Wait(5s), std::optional<int>(0)) << second->Transcript();
  EXPECT_TRUE(second->Lines(Stream::kStderr).empty()) << second->Transcript();
  EXPECT_EQ(shell_->Items().size(), 1u);
  EXPECT_TRUE(first->Running());

  // A window of a mode already open exits at once too; another mode runs (and says it finds no engine).
  auto lock_holder = ChildProcess::Start(
      {.program = "/usr/bin/flock",
       .args = {(dir_ / "runtime" / "Ambertide-window-details.lock").string(), "sleep", "30"},
       .name = "flock"});
  ASSERT_TRUE(lock_holder);
  std::this_thread::sleep_for(300ms);
  auto details = RunTray({"-window", "details"}, TrayEnv(machine), 10s);
  ASSERT_TRUE(details);
  EXPECT_EQ(details->exit_code, 0);
  EXPECT_EQ(details->err, "");
  auto report = RunTray({"-window", "report"}, TrayEnv(machine), 10s);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->exit_code, 1);
  EXPECT_THAT(report->err, HasSubstr("mode=report"));
}

TEST_F(TrayDesktopTest, TheItemRegistersAgainWhenAPanelComesBack) {
  fs::path machine = dir_ / "panel-machine";
  fs::create_directories(machine);
  ChildProcess* tray = StartTray(machine);
  ASSERT_NE(tray, nullptr);
  std::string item = WaitForItem();
  ASSERT_FALSE(item.empty());
  // The panel restarts: its watcher leaves the bus and a new one takes the name.
  shell_.reset();
  auto again = DesktopShell::Start(bus_->address());
  ASSERT_TRUE(again) << again.error().text();
  shell_ = std::move(*again);
  auto registered = shell_->WaitForItem(15s);
  ASSERT_TRUE(registered) << tray->Transcript();
  EXPECT_EQ(*registered, item);
  EXPECT_TRUE(TooltipWhen(item, [](const std::string& t) { return t == "Ambertide: Protection is off"; }));
}

TEST_F(TrayDesktopTest, StatusPrintsTheActivityAndTheView) {
  fs::path machine = dir_ / "status-machine";
  fs::create_directories(machine);
  // No agent: activity is empty and the view is "off", exactly.
  auto off = RunTray({"-status"}, TrayEnv(machine), 40s);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->exit_code, 0);
  tray::view::View off_view =
      tray::view::Derive(nullptr, nullptr, std::chrono::system_clock::now(), tray::view::UTC(), "en");
  EXPECT_EQ(off->out, tray::entry::StatusJSON({}, off_view));
  EXPECT_EQ(off->out.substr(0, 20), "{\n  \"activity\": {},\n");

  AgentRun run = EnrolledRun("agent");
  ASSERT_NE(StartListening(run), nullptr);
  auto on = RunTray({"-status"}, TrayEnv(run.machine_root), 40s);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->exit_code, 0) << on->err;
  ASSERT_TRUE(on->out.ends_with("}\n"));
  auto doc = json::Parse(on->out);
  ASSERT_TRUE(doc && doc->is_object()) << on->out;
  const auto& obj = doc->as_object();
  ASSERT_EQ(obj.size(), 2u);
  EXPECT_EQ(obj.begin()->key(), "activity");
  EXPECT_EQ(std::next(obj.begin())->key(), "status");
  const auto& status = obj.at("status").as_object();
  EXPECT_EQ(status.begin()->key(), "state");
  EXPECT_NE(status.at("state").as_string(), "off");
  EXPECT_EQ(status.at("managed").as_bool(), true);
  // The whole document is indented by two spaces per level.
  EXPECT_EQ(json::Write(*doc, {.indent = 2}) + "\n", on->out);
}

TEST_F(TrayDesktopTest, ActivityEventsBecomeLimitedNotificationsAndAClickOpensTheNotice) {
  AgentRun run = EnrolledRun("agent");
  ASSERT_NE(StartListening(run), nullptr);
  ChildProcess* tray = StartTray(run.machine_root);
  ASSERT_NE(tray, nullptr);
  std::string item = WaitForItem();
  ASSERT_FALSE(item.empty());
  // The tray has its event cursor once it logged nothing yet but its first poll has passed; wait for the
  // first status to be applied, then a little more than one event poll.
  ASSERT_TRUE(TooltipWhen(item, [](const std::string& t) { return t != "Ambertide"; }));
  std::this_thread::sleep_for(3s);
  size_t before = shell_->Notifications().size();

  // One masked event, then a hostile one for another app, then a burst of two for the first app.
  ASSERT_TRUE(cloud_->Control("POST", "/control/events",
                              R"({"publish":[{"kind":"masked","app":"ChatGPT","masked":[{"key":"email",)"
                              R"("label":"email address","count":2}],"files_blocked":0}]})"));
  ASSERT_TRUE(
      shell_->WaitForNotifications([&](const std::vector<Shown>& n) { return n.size() > before; }, 20s))
      << tray->Transcript();
  Shown first = shell_->Notifications()[before];
  EXPECT_EQ(first.summary, "2 items masked in ChatGPT");
  EXPECT_EQ(first.app_name, "Ambertide");
  EXPECT_EQ(first.actions, (std::vector<std::string>{"default", "What happened"}));
  EXPECT_TRUE(fs::exists(first.icon)) << first.icon;

  std::string hostile_app = "<b>Evil</b>&\n\x1b[31m" + std::string(500, 'A');
  boost::json::object hostile{
      {"kind", "masked"},
      {"app", hostile_app},
      {"masked", boost::json::array{boost::json::object{
                     {"key", "k"}, {"label", "<i>x</i>"}, {"count", 9223372036854775807LL}}}},
      {"files_blocked", 0}};
  boost::json::object burst_a{{"kind", "masked"},
                              {"app", "ChatGPT"},
                              {"masked", boost::json::array{boost::json::object{
                                             {"key", "phone"}, {"label", "phone number"}, {"count", 1}}}},
                              {"files_blocked", 0}};
  boost::json::object burst_b{{"kind", "masked"},
                              {"app", "ChatGPT"},
                              {"masked", boost::json::array{boost::json::object{
                                             {"key", "email"}, {"label", "email address"}, {"count", 3}}}},
                              {"files_blocked", 0}};
  boost::json::object publish{{"publish", boost::json::array{hostile, burst_a, burst_b}}};
  ASSERT_TRUE(cloud_->Control("POST", "/control/events", json::Write(publish)));
  ASSERT_TRUE(
      shell_->WaitForNotifications([&](const std::vector<Shown>& n) { return n.size() > before + 1; }, 20s))
      << tray->Transcript();
  Shown odd = shell_->Notifications()[before + 1];
  EXPECT_THAT(odd.summary, HasSubstr("items masked in"));
  EXPECT_THAT(odd.summary, Not(HasSubstr("\n")));
  EXPECT_THAT(odd.summary, Not(HasSubstr("\x1b")));
  EXPECT_LT(odd.summary.size(), 300u);
  EXPECT_THAT(odd.body, Not(HasSubstr("<i>"))) << "markup in an event is shown as text";
  EXPECT_TRUE(tray->Running());

  // The burst for ChatGPT within its minute is held and told as one summary when the minute ends.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(shell_->Notifications().size(), before + 2) << "held, not shown at once";
  ASSERT_TRUE(
      shell_->WaitForNotifications([&](const std::vector<Shown>& n) { return n.size() > before + 2; }, 70s))
      << tray->Transcript();
  Shown summary = shell_->Notifications()[before + 2];
  EXPECT_EQ(summary.summary, "4 more items masked in ChatGPT");
  EXPECT_THAT(summary.body, HasSubstr("phone number and email address ×3"));
  EXPECT_TRUE(summary.actions.empty()) << "a summary opens nothing";
  EXPECT_EQ(shell_->Notifications().size(), before + 3);

  // A click on the first notification opens the notice window for its event.
  ASSERT_TRUE(shell_->InvokeAction(first.id));
  EXPECT_TRUE(tray->WaitForLine(
      Stream::kStderr,
      [](std::string_view l) { return l.find("mode=notice event=") != std::string_view::npos; }, 15s))
      << tray->Transcript();
}

TEST_F(TrayDesktopTest, TestNotificationIsShownOrFailsWithOne) {
  fs::path machine = dir_ / "machine";
  fs::create_directories(machine);
  auto shown = RunTray({"-test-notification"}, TrayEnv(machine), 20s);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->exit_code, 0) << shown->err;
  auto all = shell_->Notifications();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].summary, "Notifications are on");
  EXPECT_EQ(all[0].body, "Ambertide will tell you here when it masks or blocks something in an AI app.");
  EXPECT_TRUE(all[0].actions.empty());

  // A session without a notification service: logged, exit code 1.
  auto other = PrivateBus::Start(dir_ / "bare-bus");
  ASSERT_TRUE(other) << other.error().text();
  EnvChanges env = TrayEnv(machine);
  env["DBUS_SESSION_BUS_ADDRESS"] = (*other)->address();
  auto failed = RunTray({"-test-notification"}, env, 20s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->exit_code, 1);
  EXPECT_THAT(failed->err, HasSubstr("level=ERROR msg=notification error="));
}

// An agent stand-in on the pipe that answers every request with the same bytes.
class GarbageAgent {
 public:
  GarbageAgent(const std::string& path, std::string answer) : answer_(std::move(answer)) {
    fs::create_directories(fs::path(path).parent_path());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    EXPECT_EQ(::listen(fd_, 16), 0);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++served_;
        char buf[4096];
        (void)!::read(c, buf, sizeof buf);
        (void)!::write(c, answer_.data(), answer_.size());
        ::close(c);
      }
    });
  }
  ~GarbageAgent() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int served() const { return served_; }

 private:
  std::string answer_;
  int fd_ = -1;
  std::atomic<int> served_{0};
  std::thread thread_;
};

TEST_F(TrayDesktopTest, GarbageFromTheAgentShowsOffAndTheTrayKeepsRunning) {
  const std::vector<std::pair<std::string, std::string>> answers = {
      {"not json", "\x01\x02garbage<b>\n"},
      {"wrong types", R"({"ok":true,"data":{"checks":"nope","events":7,"seq":"x"}})"
                      "\n"},
      {"oversized", std::string(9 << 20, 'A')},
  };
  for (const auto& [name, answer] : answers) {
    SCOPED_TRACE(name);
    fs::path machine = dir_ / ("garbage-" + std::to_string(&answer - &answers[0].second));
    fs::create_directories(machine);
    GarbageAgent agent(Pipe(machine), answer);
    ChildProcess* tray = StartTray(machine, {}, "tray-" + std::to_string(trays_.size()));
    ASSERT_NE(tray, nullptr);
    std::string item;
    for (int i = 0; i < 150 && item.empty(); ++i) {
      for (const auto& it : shell_->Items()) {
        if (it.find("-" + std::to_string(tray->pid()) + "-") != std::string::npos) item = it;
      }
      if (item.empty()) std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(item.empty()) << tray->Transcript();
    EXPECT_TRUE(TooltipWhen(item, [](const std::string& t) { return t == "Ambertide: Protection is off"; }));
    for (int i = 0; i < 50 && agent.served() < 3; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_GE(agent.served(), 3) << "the status and event polls reached the stand-in";
    EXPECT_TRUE(tray->Running()) << tray->Transcript();
    auto quit = shell_->Click(item, MenuId(item, "Quit Ambertide menu"));
    ASSERT_TRUE(quit) << quit.error().text() << tray->Transcript();
    EXPECT_EQ(tray->Wait(10s), std::optional<int>(0));
  }
}

}  // namespace
}  // namespace ambertide::harness
