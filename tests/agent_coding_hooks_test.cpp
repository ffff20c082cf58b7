// The agent's coding-hooks subcommands as processes: "coding-hooks-apply" writing one user's settings and
// refusing bad input or another user's folder, and "coding-hooks-remove" taking the agent's entries out of
// the settings of every user listed in the machine root's sessions file, each through a child that runs as
// that user (as root here, one of the two users is "nobody", so the child really switches).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "harness/agent.h"
#include "harness/files.h"
#include "harness/process.h"
#include "harness/temp_dir.h"

namespace ambertide::harness {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr uint32_t kNobody = 65534;

std::string SettingsSample(const std::string& name) {
  return ReadText(fs::path(AMBERTIDE_CODINGHOOKS_TESTDATA) / name);
}

void Put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(WriteText(p, text));
}

void ChownTree(const fs::path& root, uint32_t uid) {
  ASSERT_EQ(::lchown(root.c_str(), uid, uid), 0);
  for (const auto& e : fs::recursive_directory_iterator(root))
    ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0);
}

uint32_t OwnerOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : ~0u;
}

class AgentCodingHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (AgentProgram().empty()) GTEST_SKIP() << "the agent is not part of this build";
    // The other user must be able to reach its home below the test's folder.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directories(machine_);
    fs::create_directories(agent_dir_);
    fs::create_directories(home_a_);
    fs::create_directories(home_b_);
    root_ = ::geteuid() == 0;
    uid_a_ = root_ ? kNobody : ::geteuid();
  }

  void WriteSessions() {
    std::ofstream(machine_ / "sessions.json")
        << "{\"sessions\": [\n"
        << "  {\"id\": \"1\", \"user\": \"a\", \"uid\": " << uid_a_
        << ", \"gid\": " << (root_ ? kNobody : ::getegid()) << ", \"home\": \"" << home_a_.string()
        << "\"},\n"
        << "  {\"id\": \"2\", \"user\": \"b\", \"uid\": " << ::geteuid() << ", \"gid\": " << ::getegid()
        << ", \"home\": \"" << home_b_.string()
        << "\", \"state\": \"disconnected\", \"env\": {\"CLAUDE_CONFIG_DIR\": \"" << moved_claude_.string()
        << "\"}},\n"
        << "  {\"id\": \"3\", \"user\": \"b\", \"uid\": " << ::geteuid() << ", \"home\": \""
        << home_b_.string() << "\"}\n"
        << "]}\n";
  }

  void WriteState(const std::vector<std::pair<fs::path, std::string>>& entries) {
    std::string text = "{\"installed\":{";
    for (size_t i = 0; i < entries.size(); ++i) {
      text += (i ? "," : "") + std::string("\"") + entries[i].first.string() + "\\u0000" + entries[i].second +
              "\":\"x\"";
    }
    text += "}}";
    ASSERT_TRUE(WriteText(agent_dir_ / "coding-hooks.json", text));
  }

  struct Run {
    int code = -1;
    std::string out, err;
  };
  Run Agent(const std::vector<std::string>& args, const std::string& input = "") {
    ProcessOptions o;
    o.program = AgentProgram();
    o.args = args;
    o.env = AgentEnv(machine_);
    o.cwd = dir_.path();
    auto p = ChildProcess::Start(std::move(o));
    EXPECT_TRUE(p) << p.error().text();
    if (!p) return {};
    if (!input.empty()) {
      EXPECT_TRUE((*p)->WriteStdin(input));
    }
    (*p)->CloseStdin();
    Run r;
    auto code = (*p)->Wait(60s);
    EXPECT_TRUE(code) << (*p)->Transcript();
    r.code = code.value_or(-1);
    auto ended = [](std::string_view) { return false; };
    (*p)->WaitForLine(Stream::kStdout, ended, 2s);
    (*p)->WaitForLine(Stream::kStderr, ended, 2s);
    for (const auto& l : (*p)->Lines(Stream::kStdout)) r.out += l + "\n";
    for (const auto& l : (*p)->Lines(Stream::kStderr)) r.err += l + "\n";
    return r;
  }

  TempDir dir_;
  fs::path machine_ = dir_ / "machine";
  fs::path agent_dir_ = dir_ / "agent";
  fs::path home_a_ = dir_ / "home-a";
  fs::path home_b_ = dir_ / "home-b";
  fs::path moved_claude_ = home_b_ / "config" / "claude";
  bool root_ = false;
  uint32_t uid_a_ = 0;
};

TEST_F(AgentCodingHooksTest, ApplyChildWritesOneUsersSettings) {
  fs::path codex = home_b_ / ".codex" / "hooks.json";
  Put(codex, SettingsSample("codex.settings.json"));
  std::string input =
      "{\"home\": \"" + home_b_.string() +
      "\", \"spec\": {\"mode\": \"monitor\", \"tools\": [\"codex\", \"cursor\"], \"agent\": \"" +
      AgentProgram().string() + "\", \"fail_closed\": true}}";
  Run r = Agent({"coding-hooks-apply"}, input);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"claude_code\":{\"state\":\"absent\"},\"codex\":{\"state\":\"installed\",\"changed\":true},"
            "\"copilot\":{\"state\":\"absent\"},\"cursor\":{\"state\":\"installed\",\"changed\":true}}\n");
  std::string text = ReadText(codex);
  EXPECT_THAT(text, HasSubstr("\"python3 ~/.codex/hooks/session_start.py\""));
  EXPECT_THAT(text, HasSubstr("hook --agent codex --fail open --ambertide-managed"));
  EXPECT_THAT(text, Not(HasSubstr("--fail closed")));
  EXPECT_EQ(FileMode(home_b_ / ".cursor" / "hooks.json"), 0600);
  EXPECT_EQ(FileMode(home_b_ / ".cursor"), 0700);

  for (const std::string bad : {"", "{\"home\": \"\"}", "[1, 2]"}) {
    Run b = Agent({"coding-hooks-apply"}, bad);
    EXPECT_EQ(b.code, 2) << bad;
    EXPECT_EQ(b.out, "");
  }
}

TEST_F(AgentCodingHooksTest, ApplyChildRefusesAnotherUsersFolder) {
  if (!root_) GTEST_SKIP() << "needs root to give a folder to another user";
  ChownTree(home_a_, kNobody);
  Run r = Agent({"coding-hooks-apply"}, "{\"home\": \"" + home_a_.string() +
                                            "\", \"spec\": {\"mode\": \"enforce\", \"tools\": [\"codex\"], "
                                            "\"agent\": \"/opt/agent\", \"fail_closed\": true}}");
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(
      r.err,
      HasSubstr("coding-hooks-apply: codinghooks: the profile directory does not belong to this user"));
  EXPECT_FALSE(fs::exists(home_a_ / ".codex"));
}

TEST_F(AgentCodingHooksTest, RemoveTakesOutTheAgentsEntriesOfEveryListedUser) {
  Put(home_a_ / ".claude" / "settings.json", SettingsSample("claude-code.settings.json"));
  Put(home_a_ / ".copilot" / "hooks" / "ambertide.json", SettingsSample("copilot.settings.json"));
  Put(moved_claude_ / "settings.json", SettingsSample("claude-code.settings.json"));
  Put(home_b_ / ".cursor" / "hooks.json", SettingsSample("cursor.settings.json"));
  Put(home_b_ / ".claude" / "settings.json",
      "{\"left\": \"alone\"}\n");  // not read: CLAUDE_CONFIG_DIR moved it
  if (root_) ChownTree(home_a_, kNobody);
  WriteSessions();
  WriteState({{home_a_, "claude_code"}, {home_a_, "copilot"}, {home_b_, "claude_code"}, {home_b_, "cursor"}});

  Run r = Agent({"coding-hooks-remove", "-dir", agent_dir_.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");

  for (const fs::path& claude : {home_a_ / ".claude" / "settings.json", moved_claude_ / "settings.json"}) {
    std::string text = ReadText(claude);
    EXPECT_THAT(text, Not(HasSubstr("ambertide-managed"))) << claude;
    EXPECT_THAT(text, HasSubstr("\"statusMessage\": \"Checking for rm\"")) << claude;
    EXPECT_THAT(text, HasSubstr("\"feedbackSurveyRate\": 0.050")) << claude;
  }
  EXPECT_FALSE(fs::exists(home_a_ / ".copilot" / "hooks" / "ambertide.json"));
  std::string cursor = ReadText(home_b_ / ".cursor" / "hooks.json");
  EXPECT_THAT(cursor, Not(HasSubstr("ambertide-managed")));
  EXPECT_THAT(cursor, HasSubstr("\"loop_limit\": 10"));
  EXPECT_EQ(ReadText(home_b_ / ".claude" / "settings.json"), "{\"left\": \"alone\"}\n");
  EXPECT_FALSE(fs::exists(agent_dir_ / "coding-hooks.json"));
  // What the other user's child wrote still belongs to that user.
  EXPECT_EQ(OwnerOf(home_a_ / ".claude" / "settings.json"), uid_a_);
}

TEST_F(AgentCodingHooksTest, RemoveReportsEntriesItCouldNotTakeOut) {
  Put(home_b_ / ".codex" / "hooks.json", "{ this is not json");
  WriteSessions();
  WriteState({{home_b_, "codex"}});
  Run r = Agent({"coding-hooks-remove", "-dir", agent_dir_.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "coding-hooks-remove: codinghooks: some users' files still hold the agent's hooks\n");
  EXPECT_EQ(ReadText(home_b_ / ".codex" / "hooks.json"), "{ this is not json");
  EXPECT_TRUE(fs::exists(agent_dir_ / "coding-hooks.json"));
}

}  // namespace
}  // namespace ambertide::harness
