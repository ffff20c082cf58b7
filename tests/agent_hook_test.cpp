// `ambertide-agent hook` as the coding assistants start it: the command line, the event on standard input
// and the answer on standard output, with no agent listening on the local API pipe.
#include <gtest/gtest.h>

#include "harness/agent.h"
#include "harness/process.h"
#include "harness/temp_dir.h"

namespace ambertide::harness {
namespace {

namespace fs = std::filesystem;

struct HookRun {
  int exit_code = -1;
  std::vector<std::string> out;
  std::vector<std::string> err;
};

class AgentHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (AgentProgram().empty()) GTEST_SKIP() << "the agent is not part of this build";
    fs::create_directories(machine_);
  }

  HookRun Hook(std::vector<std::string> args, std::string_view event) {
    ProcessOptions po;
    po.program = AgentProgram();
    po.args = {"hook"};
    po.args.insert(po.args.end(), args.begin(), args.end());
    po.env = AgentEnv(machine_);
    // Nothing listens here: the agent counts as unreachable.
    po.env["AMBERTIDE_AGENT_PIPE"] = (dir_ / "no-agent.pipe").string();
    po.log_dir = dir_.path();
    HookRun r;
    auto p = ChildProcess::Start(std::move(po));
    EXPECT_TRUE(p) << p.error().text();
    if (!p) return r;
    EXPECT_TRUE((*p)->WriteStdin(event));
    (*p)->CloseStdin();
    auto code = (*p)->Wait(30s);
    EXPECT_TRUE(code) << (*p)->Transcript();
    r.exit_code = code.value_or(-1);
    // The readers may still be draining the pipes: wait until both streams have ended.
    auto never = [](std::string_view) { return false; };
    (*p)->WaitForLine(Stream::kStdout, never, 10s);
    (*p)->WaitForLine(Stream::kStderr, never, 10s);
    r.out = (*p)->Lines(Stream::kStdout);
    r.err = (*p)->Lines(Stream::kStderr);
    return r;
  }

  TempDir dir_;
  fs::path machine_ = dir_ / "machine";
};

const char kPrompt[] = R"({"hook_event_name":"beforeSubmitPrompt","prompt":"card 4111 1111 1111 1111"})";

TEST_F(AgentHookTest, UnreachableAgentFailsClosedOrOpen) {
  auto closed = Hook({"--agent", "cursor", "--fail", "closed", "--ambertide-managed"}, kPrompt);
  EXPECT_EQ(closed.exit_code, 0);
  EXPECT_EQ(closed.out, (std::vector<std::string>{
                            R"({"continue":false,"user_message":"Ambertide could not check this )"
                            R"((agent_unreachable), so it was stopped. Try again, and ask your IT team if it )"
                            R"(keeps happening."})"}));
  EXPECT_TRUE(closed.err.empty());

  auto open = Hook({"--agent", "cursor", "--fail", "open"}, kPrompt);
  EXPECT_EQ(open.exit_code, 0);
  EXPECT_EQ(open.out, (std::vector<std::string>{R"({"continue":true})"}));
}

TEST_F(AgentHookTest, UsageAndUnreadableEvents) {
  auto usage = Hook({"--agent", "gemini"}, kPrompt);
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_TRUE(usage.out.empty());
  EXPECT_EQ(usage.err, (std::vector<std::string>{"usage: ambertide-agent hook --agent claude-code|codex|cursor|copilot "
                                                 "[--event NAME] [--fail closed|open]"}));

  auto closed = Hook({}, "");
  EXPECT_EQ(closed.exit_code, 2);
  EXPECT_TRUE(closed.out.empty());
  EXPECT_EQ(closed.err, (std::vector<std::string>{"ambertide: unreadable_event"}));

  auto open = Hook({"--fail", "open"}, "[1,2]");
  EXPECT_EQ(open.exit_code, 0);
  EXPECT_TRUE(open.out.empty());
  EXPECT_EQ(open.err, (std::vector<std::string>{"ambertide: unreadable_event"}));
}

}  // namespace
}  // namespace ambertide::harness
