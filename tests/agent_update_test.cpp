// Automatic update as processes: the real agent, installed as a copy in a folder of the test's own, under
// its supervisor, against devcloud's releases. A release that is a real build of the agent with a higher
// version is staged, swapped in, restarted into and confirmed; each broken release is refused or rolled
// back and the previous version keeps running; a rolled-back or older version is never installed again.
// Uninstall cleanup after a run leaves the machine root and the users' hook settings as they were and
// removes the agent directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <thread>

#include "base/ctx.h"
#include "base/json_read.h"
#include "harness/agent.h"
#include "harness/binaries.h"
#include "harness/files.h"
#include "localapi/client.h"
#include "platform/registry.h"

namespace ambertide::harness {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kCurrent = "1.0.0";
constexpr std::string_view kInternetSettings =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr std::string_view kOldPac = "http://wpad.corp.example/old.pac";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

boost::json::value Str(std::string_view s) { return boost::json::string(s); }

// What the executable at program says with -version (run directly, not as the harness's agent).
std::string Version(const fs::path& program) {
  ProcessOptions o;
  o.program = program;
  o.args = {"-version"};
  auto p = ChildProcess::Start(std::move(o));
  if (!p) return "";
  auto line = (*p)->WaitForLine(
      Stream::kStdout, [](std::string_view l) { return !l.empty(); }, 10s);
  (*p)->Wait(10s);
  return line ? std::string(Trim(*line)) : "";
}

// The registry stand-in's values: keys without values (which Windows has anyway) are left out.
void DropEmpty(boost::json::value& v) {
  if (!v.is_object()) return;
  auto& o = v.as_object();
  for (auto it = o.begin(); it != o.end();) {
    DropEmpty(it->value());
    if (it->value().is_object() && it->value().as_object().empty()) {
      it = o.erase(it);
    } else {
      ++it;
    }
  }
}
std::string RegistryValues(const std::string& text) {
  auto v = json::Parse(text);
  if (!v) return text;
  DropEmpty(*v);
  return boost::json::serialize(*v);
}

class AgentUpdateTest : public AgentTest {
 protected:
  DevCloudOptions CloudOptions() const override {
    DevCloudOptions o;
    if (auto next = AgentNextBinary()) o.extra_args = {"-release-agent", next->string()};
    return o;
  }

  void SetUp() override {
    AgentTest::SetUp();
    if (HasFatalFailure()) return;
    if (AgentProgram().empty() || !AgentNextBinary()) GTEST_SKIP() << "the agents are not part of this build";
    next_ = Version(*AgentNextBinary());
    ASSERT_FALSE(next_.empty());
  }

  // The agent installed as a copy of its own, so that the updater changes only the test's files.
  fs::path Install(const std::string& name) {
    fs::path dir = dir_ / (name + "-install");
    fs::create_directories(dir);
    fs::path exe = dir / "ambertide-agent";
    fs::copy_file(AgentProgram(), exe, fs::copy_options::overwrite_existing);
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return exe;
  }

  AgentRun UpdatingRun(const std::string& name, bool supervised) {
    AgentRun run;
    run.name = name;
    run.dir = dir_ / name;
    run.machine_root = dir_ / (name + "-machine");
    run.config = BaseConfig();
    run.config["server"] = cloud_->api_url();
    run.config["update_url"] = cloud_->api_url() + "/releases/latest/manifest.json";
    run.program = Install(name);
    run.env = {{"AMBERTIDE_UPDATE_COMMIT_SECONDS", "2"}};
    if (supervised) {
      run.extra_args = {"-system-proxy"};
      run.env["AMBERTIDE_NO_SUPERVISOR"] = std::nullopt;
    }
    return run;
  }

  Status Publish(std::string_view version, std::string_view kind) {
    std::string body = R"({"reset":true,"manifest":{"version":")" + std::string(version) + R"(","kind":")" +
                       std::string(kind) + R"("}})";
    auto r = cloud_->Control("POST", "/control/releases", body);
    if (!r) return std::unexpected(r.error());
    return Ok();
  }

  static std::string Pipe(const AgentRun& run) {
    return (run.machine_root / "pipes" / "ambertide-agent").string();
  }

  Result<localapi::Status> StatusOf(const AgentRun& run) {
    localapi::Status st;
    auto called = localapi::Call(Ctx::WithTimeout(Ctx::Background(), 15s), Pipe(run), {.op = "status"}, &st);
    if (!called) return std::unexpected(called.error());
    return st;
  }

  // Asks the agent (whose local API is listening) for a check now.
  void CheckNow(const AgentRun& run) {
    auto called = localapi::Call(Ctx::WithTimeout(Ctx::Background(), 15s), Pipe(run), {.op = "check_update"});
    ASSERT_TRUE(called) << called.error().text();
  }

  // Waits until the status shows a finished check.
  std::optional<localapi::Status> WaitChecked(const AgentRun& run, Duration timeout = 30s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto st = StatusOf(run); st && st->update_checked) return *st;
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

  static bool WaitGone(const fs::path& p, Duration timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fs::exists(p)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  static bool WaitLocalAPI(ChildProcess& p, size_t n, Duration timeout = 30s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (p.Logs("local_api_listening").size() < n) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::string next_;
};

TEST_F(AgentUpdateTest, ANewerReleaseIsStagedSwappedRestartedIntoAndConfirmed) {
  ASSERT_TRUE(Publish(next_, "agent"));
  AgentRun run = UpdatingRun("good", true);
  Agent* agent = StartAgent(run);
  ASSERT_NE(agent, nullptr);
  ChildProcess& p = agent->process();
  ASSERT_TRUE(WaitLocalAPI(p, 1)) << p.Transcript();
  auto before = StatusOf(run);
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_TRUE(before->updates);
  EXPECT_EQ(before->version, kCurrent);

  CheckNow(run);
  ASSERT_TRUE(p.WaitForLog("update_installed", {{"from", Str(kCurrent)}, {"to", Str(next_)}}, 60s))
      << p.Transcript();
  ASSERT_TRUE(p.WaitForLog("agent_restart_requested", {}, 30s)) << p.Transcript();
  // The supervisor starts the same path, which now holds the new release.
  ASSERT_TRUE(p.WaitForLog("started", {{"version", Str(next_)}, {"system_proxy", true}}, 30s))
      << p.Transcript();
  fs::path pending = run.program.parent_path() / "update-pending.json";
  EXPECT_TRUE(WaitGone(pending, 30s)) << "not confirmed: " << ReadText(pending);

  EXPECT_EQ(Version(run.program), next_);
  EXPECT_EQ(Version(run.program.string() + ".prev"), kCurrent);
  EXPECT_FALSE(fs::exists(run.program.string() + ".new"));
  ASSERT_TRUE(WaitLocalAPI(p, 2)) << p.Transcript();
  auto after = StatusOf(run);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->version, next_);
  EXPECT_TRUE(p.Logs("update_rolled_back").empty());
}

// Refused before anything is swapped: the running executable is untouched and nothing is staged.
TEST_F(AgentUpdateTest, BrokenReleasesAreRefusedAndThePreviousVersionKeepsRunning) {
  struct Case {
    std::string kind;
    std::string event;
    std::string error;
  };
  const Case cases[] = {
      {"bad_checksum", "update_stage_failed", "update: download does not match the manifest checksum"},
      {"bad_size", "update_stage_failed", "update: download does not match the manifest checksum"},
      {"wrong_version", "update_stage_failed",
       "update: staged binary reports \"0.0.0-wrong\", want \"9.0.0\""},
      {"crash_version", "update_stage_failed", "update: staged binary reports"},
      {"bad_signature", "update_check_failed", "update: manifest signature does not verify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_TRUE(Publish("9.0.0", c.kind));
    AgentRun run = UpdatingRun(c.kind, false);
    std::string original = ReadText(run.program);
    Agent* agent = StartAgent(run);
    ASSERT_NE(agent, nullptr);
    ChildProcess& p = agent->process();
    ASSERT_TRUE(WaitLocalAPI(p, 1)) << p.Transcript();
    CheckNow(run);
    auto line = p.WaitForLog(c.event, {}, 30s);
    ASSERT_TRUE(line) << p.Transcript();
    EXPECT_THAT(std::string(line->at("error").as_string()), HasSubstr(c.error));
    auto st = WaitChecked(run);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->update_error, c.kind == "bad_signature");
    EXPECT_TRUE(p.Logs("update_installed").empty());
    EXPECT_EQ(ReadText(run.program), original);
    for (std::string_view suffix : {".new", ".prev"})
      EXPECT_FALSE(fs::exists(run.program.string() + std::string(suffix)));
    EXPECT_FALSE(fs::exists(run.program.parent_path() / "update-pending.json"));
    EXPECT_TRUE(p.Running());
  }
}

// A release that installs but crashes at every start: the supervisor counts the starts it never confirmed,
// the third rolls back, the previous version runs again and that version is never installed again.
TEST_F(AgentUpdateTest, AReleaseThatCrashesAtStartIsRolledBackAndNeverInstalledAgain) {
  ASSERT_TRUE(Publish("9.0.0", "crash"));
  AgentRun run = UpdatingRun("crash", true);
  std::string original = ReadText(run.program);
  Agent* agent = StartAgent(run);
  ASSERT_NE(agent, nullptr);
  ChildProcess& p = agent->process();
  ASSERT_TRUE(WaitLocalAPI(p, 1)) << p.Transcript();
  CheckNow(run);
  ASSERT_TRUE(p.WaitForLog("update_installed", {{"from", Str(kCurrent)}, {"to", Str("9.0.0")}}, 60s))
      << p.Transcript();
  ASSERT_TRUE(p.WaitForLog("update_rolled_back", {}, 60s)) << p.Transcript();
  ASSERT_TRUE(WaitLocalAPI(p, 2, 60s)) << p.Transcript();
  EXPECT_EQ(ReadText(run.program), original);
  EXPECT_THAT(ReadText(run.program.string() + ".failed"), HasSubstr("Stand-in release 9.0.0"));
  EXPECT_EQ(Trim(ReadText(run.program.parent_path() / "update-failed.json")), R"(["9.0.0"])");
  EXPECT_FALSE(fs::exists(run.program.parent_path() / "update-pending.json"));
  EXPECT_EQ(p.Logs("agent_exited").size(), 3u) << p.Transcript();

  // The same version offered again, and an older one: checked, not installed.
  for (std::string_view version : {"9.0.0", "0.9.0"}) {
    SCOPED_TRACE(std::string(version));
    ASSERT_TRUE(Publish(version, "good"));
    size_t checks = p.Logs("update_available").size();
    auto prev = StatusOf(run);
    ASSERT_TRUE(prev);
    std::this_thread::sleep_for(10s);  // the local API's rate limit of check_update
    CheckNow(run);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    std::optional<localapi::Status> st;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto s = StatusOf(run); s && s->update_checked && s->update_checked != prev->update_checked) {
        st = *s;
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(st) << p.Transcript();
    EXPECT_FALSE(st->update_error);
    EXPECT_EQ(p.Logs("update_available").size(), checks);
    EXPECT_EQ(ReadText(run.program), original);
  }
}

// uninstall-cleanup after a run that changed the machine: the registry values and the trusted roots are as
// before installation, the agent's hook entries are gone from the user's settings, and so is the agent
// directory.
TEST_F(AgentUpdateTest, UninstallCleanupAfterARunLeavesTheMachineAsBefore) {
  AgentRun run;
  run.name = "cleanup";
  run.dir = dir_ / "Ambertide";
  run.machine_root = dir_ / "cleanup-machine";
  run.config = BaseConfig();
  run.extra_args = {"-system-proxy"};
  fs::create_directories(run.machine_root);
  // One user whose coding-assistant settings hold the agent's hook entries.
  fs::path home = dir_ / "cleanup-home";
  fs::path cursor = home / ".cursor" / "hooks.json";
  fs::create_directories(cursor.parent_path());
  ASSERT_TRUE(WriteText(cursor, ReadText(fs::path(AMBERTIDE_CODINGHOOKS_TESTDATA) / "cursor.settings.json")));
  ASSERT_THAT(ReadText(cursor), HasSubstr("ambertide-managed"));
  ASSERT_TRUE(WriteText(
      run.machine_root / "sessions.json",
      "{\"sessions\": [{\"id\": \"1\", \"user\": \"u\", \"uid\": " + std::to_string(::geteuid()) +
          ", \"gid\": " + std::to_string(::getegid()) + ", \"home\": \"" + home.string() + "\"}]}\n"));
  auto reg = platform::OpenFileRegistry(run.machine_root);
  platform::RegKey settings{.view = platform::RegView::k64, .path = std::string(kInternetSettings)};
  ASSERT_TRUE(reg->Set(settings, "AutoConfigURL", platform::RegistryValue::Sz(std::string(kOldPac))));
  auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(run.machine_root)) {
      if (!e.is_regular_file()) continue;
      std::string rel = fs::relative(e.path(), run.machine_root).string();
      if (rel.starts_with("pipes")) continue;
      files[rel] = rel == "registry.json" ? RegistryValues(ReadText(e.path())) : ReadText(e.path());
    }
    return files;
  };
  auto before = snapshot();

  fs::create_directories(run.dir);
  fs::copy_file(cloud_->ca_pem(), run.dir / "org-ca.pem");
  ASSERT_TRUE(WriteText(run.dir / "coding-hooks.json",
                        "{\"installed\":{\"" + home.string() + "\\u0000cursor\":\"x\"}}"));
  auto trusted = RunAgentRaw({"trust-ca", "-dir", run.dir.string()}, AgentEnv(run.machine_root), dir_.path());
  ASSERT_TRUE(trusted && trusted->exit_code == 0) << (trusted ? trusted->err : trusted.error().text());
  Agent* agent = StartAgent(run);
  ASSERT_NE(agent, nullptr);
  ChildProcess& p = agent->process();
  ASSERT_TRUE(p.WaitForLog("system_proxy_applied", {}, 10s)) << p.Transcript();
  p.Signal(SIGKILL);  // as a crash: nothing is restored by the agent itself
  p.Wait(10s);
  auto during = snapshot();
  EXPECT_NE(during, before) << "the run changed nothing";

  auto r =
      RunAgentRaw({"uninstall-cleanup", "-dir", run.dir.string()}, AgentEnv(run.machine_root), dir_.path());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_EQ(r->out, "uninstall-cleanup: done\n");
  EXPECT_FALSE(fs::exists(run.dir));
  auto after = snapshot();
  for (const auto& [name, text] : after) {
    auto it = before.find(name);
    if (it == before.end()) {
      ADD_FAILURE() << "left behind: " << name << "\n" << text;
    } else {
      EXPECT_EQ(text, it->second) << name;
    }
  }
  for (const auto& [name, text] : before) EXPECT_TRUE(after.contains(name)) << "lost: " << name;
  std::string hooks = ReadText(cursor);
  EXPECT_THAT(hooks, Not(HasSubstr("ambertide-managed")));
  EXPECT_THAT(hooks, HasSubstr("\"loop_limit\": 10"));

  // A directory that is not the agent's is refused and kept.
  fs::path other = dir_ / "Documents";
  fs::create_directories(other);
  auto refused =
      RunAgentRaw({"uninstall-cleanup", "-dir", other.string()}, AgentEnv(run.machine_root), dir_.path());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->exit_code, 2);
  EXPECT_EQ(refused->err, "uninstall-cleanup: refusing to remove " + other.string() + "\n");
  EXPECT_TRUE(fs::exists(other));
}

}  // namespace
}  // namespace ambertide::harness
