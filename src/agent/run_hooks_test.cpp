#include "agent/run_hooks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "agent/backend.h"
#include "securedir/test_dir.h"

namespace ambertide::agent {
namespace {

std::shared_ptr<const config::Config> Config(std::string fail_mode, bool developer_tools = false) {
  config::Config c;
  c.ForwardProxy = "http://127.0.0.1:9";
  c.Key = "at_key";
  c.Server = "https://platform.example";
  c.FailMode = std::move(fail_mode);
  c.DeveloperTools = developer_tools;
  EXPECT_TRUE(c.Validate());
  return std::make_shared<const config::Config>(std::move(c));
}

struct Fixture {
  TestDir dir;
  std::unique_ptr<platform::Registry> registry = platform::OpenFileRegistry(dir.path() / "machine");
  std::shared_ptr<const config::Config> cfg = Config("closed");
  std::mutex mu;
  std::string log;
  heartbeat::Repairs repairs;

  DeveloperTools::Deps Deps(std::function<Result<std::filesystem::path>()> executable) {
    return {.dir = dir.path(),
            .listen = "127.0.0.1:3129",
            .registry = registry.get(),
            .cfg = [this] { return cfg; },
            .repairs = &repairs,
            .executable = std::move(executable),
            .log = Logger([this](std::string_view line) {
              std::lock_guard lock(mu);
              log += line;
            })};
  }
};

TEST(DeveloperToolsTest, HooksSpecFollowsThePolicyAndTheFailMode) {
  Fixture f;
  DeveloperTools tools(
      f.Deps([] { return Result<std::filesystem::path>("/opt/ambertide/ambertide-agent"); }));
  // No policy: nothing is wanted, and the entries would name the stable executable.
  codinghooks::Spec spec = tools.HooksSpec();
  EXPECT_EQ(spec.Mode, "off");
  EXPECT_TRUE(spec.Tools.empty());
  EXPECT_EQ(spec.Agent, "/opt/ambertide/ambertide-agent");
  EXPECT_TRUE(spec.FailClosed);
  f.cfg = Config("open");
  EXPECT_FALSE(tools.HooksSpec().FailClosed);
  // Before the keeper's first sync the heartbeat has no status to report.
  EXPECT_TRUE(tools.hooksStatus().empty());
  EXPECT_FALSE(tools.devenvFailed());
}

TEST(DeveloperToolsTest, WithoutAnExecutableTheAgentRunsWithoutHooksKeeper) {
  Fixture f;
  DeveloperTools tools(f.Deps([] { return Result<std::filesystem::path>(Fail("no path")); }));
  EXPECT_NE(f.log.find(R"("msg":"coding_hooks","error":"no path")"), std::string::npos) << f.log;
  tools.WakeHooks();  // nothing to wake
  EXPECT_TRUE(tools.hooksStatus().empty());
}

TEST(DeveloperToolsTest, KeepersStopWithTheTasks) {
  Fixture f;
  f.cfg = Config("closed", /*developer_tools=*/false);
  DeveloperTools tools(
      f.Deps([] { return Result<std::filesystem::path>("/opt/ambertide/ambertide-agent"); }));
  Ctx tasks = Ctx::WithCancel(Ctx::Background());
  TaskGroup group;
  tools.Start(tasks, group);
  // The hooks keeper syncs at once: with nothing wanted every tool is off and no user is touched.
  for (int i = 0; i < 200 && tools.hooksStatus().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(tools.hooksStatus(), (std::map<std::string, std::string>{
                                     {"claude_code", "off"}, {"codex", "off"}, {"cursor", "off"}}));
  tasks.Cancel();
  group.Join();
  EXPECT_FALSE(tools.devenvFailed());
}

TEST(AgentBackendHookCheckTest, WithoutAPolicyHooksAreOff) {
  AgentBackend backend(AgentBackendDeps{.cfg = [] { return Config("closed"); }});
  localapi::HookIn in{.app = "claude_code", .event = "prompt", .inputs = {"ana@example.com"}};
  auto out = backend.HookCheck(Ctx::Background(), in);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->mode, "off");
  EXPECT_TRUE(out->results.empty());
}

}  // namespace
}  // namespace ambertide::agent
