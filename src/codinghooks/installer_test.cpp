#include "codinghooks/installer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "codinghooks/testing/test_home.h"
#include "platform/testing/test_env.h"

namespace ambertide::codinghooks {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;
using testing::Sample;
using testing::TestHome;
using testing::WriteAll;

constexpr const char* kAgent = "C:\\Program Files\\Ambertide\\ambertide-agent.exe";

Spec Enforce(std::vector<std::string> tools, bool fail_closed = true) {
  return {.Mode = "enforce", .Tools = std::move(tools), .Agent = kAgent, .FailClosed = fail_closed};
}
Spec Off() { return {.Mode = "off", .Tools = {}, .Agent = kAgent, .FailClosed = false}; }

// The text of the user's own group in the Claude Code sample, exactly as the file holds it.
std::string UserGroup(const std::string& text) {
  size_t start = text.rfind('{', text.find("\"matcher\": \"Bash|PowerShell\""));
  size_t end = text.find("\n      }", start) + 8;
  return text.substr(start, end - start);
}

Node Parsed(const fs::path& p) {
  auto doc = Read(ReadAll(p));
  EXPECT_TRUE(doc) << p;
  return doc ? doc->root : Node();
}

TEST(CommandTest, CommandLines) {
  Spec spec = Enforce({"claude_code", "copilot"});
  EXPECT_EQ(Command(spec, "claude_code"),
            "\"C:/Program Files/Ambertide/ambertide-agent.exe\" hook --agent claude-code --fail closed "
            "--ambertide-managed");
  EXPECT_EQ(CopilotCommand(spec, "preToolUse"),
            "& \"C:/Program Files/Ambertide/ambertide-agent.exe\" hook --agent copilot --event preToolUse "
            "--fail closed --ambertide-managed");
  spec.Mode = "monitor";
  EXPECT_NE(Command(spec, "codex").find("--fail open"), std::string::npos);
  for (std::string bad :
       {"", "C:\\a%b\\agent.exe", "C:\\a!b\\agent.exe", "/opt/a\"b", "/opt/$x", "/opt/`x`", "/opt/a\nb"}) {
    spec.Agent = bad;
    EXPECT_EQ(Command(spec, "codex"), "") << bad;
    EXPECT_EQ(CopilotCommand(spec, "preToolUse"), "") << bad;
  }
}

TEST(CommandTest, FilesAndMovedFolders) {
  fs::path home = "/home/ana";
  EXPECT_EQ(File(home, "claude_code"), home / ".claude/settings.json");
  EXPECT_EQ(File(home, "codex"), home / ".codex/hooks.json");
  EXPECT_EQ(File(home, "cursor"), home / ".cursor/hooks.json");
  EXPECT_EQ(File(home, "vim"), home / ".cursor/hooks.json");
  EXPECT_EQ(File(home, "copilot"), home / ".copilot/hooks/ambertide.json");
  const fs::path srv = fs::temp_directory_path() / "srv";  // absolute on every system
  Locations loc = LocationsFromEnv([&](std::string_view name) -> std::optional<std::string> {
    if (name == "CLAUDE_CONFIG_DIR") return (srv / "claude").string();
    if (name == "CODEX_HOME") return "relative/codex";  // not absolute: ignored
    if (name == "COPILOT_HOME") return (srv / "copilot").string();
    return std::nullopt;
  });
  EXPECT_EQ(File(home, "claude_code", loc), srv / "claude/settings.json");
  EXPECT_EQ(File(home, "codex", loc), home / ".codex/hooks.json");
  EXPECT_EQ(File(home, "copilot", loc), srv / "copilot/hooks/ambertide.json");
}

TEST(ApplyTest, ClaudeCodeKeepsTheUsersSettingsByteForByte) {
  TestHome home;
  fs::path file = File(home.path(), "claude_code");
  std::string sample = Sample("claude-code.settings.json");
  WriteAll(file, sample);

  ToolResult r = applyTool(home.path(), "claude_code", Enforce({"claude_code"}));
  EXPECT_EQ(r, (ToolResult{"installed", true, ""}));
  std::string after = ReadAll(file);
  // Everything before the hooks, and the user's own group, are the sample's bytes.
  EXPECT_EQ(after.substr(0, after.find("\"hooks\"")), sample.substr(0, sample.find("\"hooks\"")));
  EXPECT_NE(after.find(UserGroup(sample)), std::string::npos);
  EXPECT_NE(after.find("\"feedbackSurveyRate\": 0.050"), std::string::npos);

  Node root = Parsed(file);
  Node* hooks = root.Find("hooks");
  ASSERT_NE(hooks, nullptr);
  EXPECT_EQ(hooks->keys, (std::vector<std::string>{"PreToolUse", "PostToolUse", "UserPromptSubmit"}));
  Node* pre = hooks->Find("PreToolUse");
  ASSERT_EQ(pre->items.size(), 2u);  // the user's group stays first, the agent's follows
  EXPECT_EQ(pre->items[0].Find("matcher")->scalar, "Bash|PowerShell");
  const Node& ours = pre->items[1];
  EXPECT_EQ(ours.Find("matcher")->scalar,
            "^(Bash|PowerShell|WebFetch|WebSearch|Write|Edit|MultiEdit|NotebookEdit|mcp__.*)$");
  const Node& hook = ours.Find("hooks")->items[0];
  EXPECT_EQ(hook.Find("command")->scalar, kAgent);  // exec form: the program, then its arguments
  ASSERT_EQ(hook.Find("args")->items.size(), 6u);
  EXPECT_EQ(hook.Find("args")->items[5].scalar, "--ambertide-managed");
  EXPECT_EQ(hooks->Find("PostToolUse")->items[0].Find("matcher")->scalar,
            "^(Bash|PowerShell|Read|Grep|WebFetch|WebSearch|mcp__.*)$");
  EXPECT_EQ(hooks->Find("UserPromptSubmit")->items[0].Find("matcher"), nullptr);

  // A second sync finds everything in place and writes nothing.
  EXPECT_EQ(applyTool(home.path(), "claude_code", Enforce({"claude_code"})),
            (ToolResult{"installed", false, ""}));
  EXPECT_EQ(ReadAll(file), after);

  // The policy drops Claude Code: only the agent's groups go, with the events that held only them.
  EXPECT_EQ(applyTool(home.path(), "claude_code", Off()), (ToolResult{"removed", true, ""}));
  std::string removed = ReadAll(file);
  root = Parsed(file);
  EXPECT_EQ(root.Find("hooks")->keys, (std::vector<std::string>{"PreToolUse"}));
  EXPECT_NE(removed.find(UserGroup(sample)), std::string::npos);
  EXPECT_EQ(removed.find("ambertide-managed"), std::string::npos);
  EXPECT_EQ(applyTool(home.path(), "claude_code", Off()), (ToolResult{"absent", false, ""}));
}

TEST(ApplyTest, HooksThatHeldOnlyTheAgentsEntriesDisappear) {
  TestHome home;
  fs::path file = File(home.path(), "codex");
  WriteAll(file, "{\n  \"model\": \"x\"\n}\n");
  ASSERT_EQ(applyTool(home.path(), "codex", Enforce({"codex"})).State, "installed");
  EXPECT_EQ(applyTool(home.path(), "codex", Off()), (ToolResult{"removed", true, ""}));
  EXPECT_EQ(ReadAll(file), "{\n  \"model\": \"x\"\n}\n");
}

TEST(ApplyTest, MixedGroupKeepsTheUsersHook) {
  TestHome home;
  fs::path file = File(home.path(), "codex");
  WriteAll(file, R"({"hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [
    {"type": "command", "command": "mine.sh"},
    {"type": "command", "command": "\"/opt/a\" hook --agent codex --fail open --ambertide-managed"}]}]}})");
  EXPECT_EQ(applyTool(home.path(), "codex", Off()), (ToolResult{"removed", true, ""}));
  Node root = Parsed(file);
  const Node& group = root.Find("hooks")->Find("PreToolUse")->items[0];
  ASSERT_EQ(group.Find("hooks")->items.size(), 1u);
  EXPECT_EQ(group.Find("hooks")->items[0].Find("command")->scalar, "mine.sh");
}

TEST(ApplyTest, CursorGetsAVersionAndCopilotsEmptyFileIsDeleted) {
  TestHome home;
  fs::path cursor = File(home.path(), "cursor");
  WriteAll(cursor, "{\"hooks\": {\"stop\": [{\"command\": \"./audit.sh\"}]}}");
  EXPECT_EQ(applyTool(home.path(), "cursor", Enforce({"cursor"})).State, "installed");
  Node root = Parsed(cursor);
  EXPECT_EQ(root.keys, (std::vector<std::string>{"hooks", "version"}));
  EXPECT_EQ(root.Find("version")->scalar, "1");
  EXPECT_EQ(root.Find("hooks")->keys, (std::vector<std::string>{"stop", "beforeSubmitPrompt", "preToolUse",
                                                                "postToolUse", "beforeReadFile"}));

  fs::path copilot = File(home.path(), "copilot");
  EXPECT_EQ(applyTool(home.path(), "copilot", Enforce({"copilot"})), (ToolResult{"installed", true, ""}));
  if (platform::testing::kHasModeBits) {
    EXPECT_EQ(fs::status(copilot).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  if (platform::testing::kHasModeBits) {
    EXPECT_EQ(fs::status(copilot.parent_path()).permissions() & fs::perms::mask, fs::perms::owner_all);
  }
  EXPECT_EQ(ReadAll(copilot), Sample("copilot.settings.json"));  // a new file in the plain form
  EXPECT_EQ(applyTool(home.path(), "copilot", Off()), (ToolResult{"removed", true, ""}));
  EXPECT_FALSE(fs::exists(copilot));
}

TEST(ApplyTest, SamplesWithTheAgentsEntriesAreInPlace) {
  struct Case {
    const char* tool;
    const char* sample;
  };
  for (const auto& c : std::vector<Case>{{"codex", "codex.settings.json"},
                                         {"cursor", "cursor.settings.json"},
                                         {"copilot", "copilot.settings.json"}}) {
    TestHome home;
    fs::path file = File(home.path(), c.tool);
    WriteAll(file, Sample(c.sample));
    EXPECT_EQ(applyTool(home.path(), c.tool, Enforce({c.tool})), (ToolResult{"installed", false, ""}))
        << c.tool;
    EXPECT_EQ(ReadAll(file), Sample(c.sample)) << c.tool;
  }
}

TEST(ApplyTest, FailModeChangeRewritesTheEntries) {
  TestHome home;
  fs::path file = File(home.path(), "cursor");
  WriteAll(file, Sample("cursor.settings.json"));
  EXPECT_EQ(applyTool(home.path(), "cursor", Enforce({"cursor"}, false)),
            (ToolResult{"installed", true, ""}));
  std::string text = ReadAll(file);
  EXPECT_EQ(text.find("--fail closed"), std::string::npos);
  EXPECT_EQ(text.find("\"failClosed\": true"), std::string::npos);
  EXPECT_NE(text.find("\"failClosed\": false"), std::string::npos);
  EXPECT_NE(text.find("\"./hooks/format.sh\""), std::string::npos);
  // Monitor mode never fails closed.
  Spec monitor = Enforce({"cursor"}, true);
  monitor.Mode = "monitor";
  EXPECT_EQ(applyTool(home.path(), "cursor", monitor), (ToolResult{"installed", false, ""}));
}

TEST(ApplyTest, RestoresADeletedEntry) {
  TestHome home;
  fs::path file = File(home.path(), "codex");
  WriteAll(file, Sample("codex.settings.json"));
  auto doc = Read(ReadAll(file));
  doc->root.Find("hooks")->Erase("PostToolUse");
  WriteAll(file, Render(*doc));
  EXPECT_EQ(applyTool(home.path(), "codex", Enforce({"codex"})), (ToolResult{"installed", true, ""}));
  Node root = Parsed(file);
  EXPECT_NE(root.Find("hooks")->Find("PostToolUse"), nullptr);
  EXPECT_EQ(root.Find("hooks")
                ->Find("SessionStart")
                ->items[0]
                .Find("hooks")
                ->items[0]
                .Find("commandWindows")
                ->scalar,
            "py -3 \"C:\\Users\\Ana Maria\\.codex\\hooks\\session_start.py\"");
}

TEST(ApplyTest, UnusableAgentPathTouchesNothing) {
  TestHome home;
  fs::path file = File(home.path(), "codex");
  WriteAll(file, "{}");
  Spec spec = Enforce({"codex"});
  spec.Agent = "C:\\100%\\agent.exe";
  EXPECT_EQ(applyTool(home.path(), "codex", spec), (ToolResult{"failed", false, "agent_path_unusable"}));
  EXPECT_EQ(ReadAll(file), "{}");
}

TEST(ApplyTest, FilesThatAreNeverRewritten) {
  struct Case {
    std::string text;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"not json", "unreadable"},
           {"", "unreadable"},
           {"[1]", "unreadable"},
           {"{\"hooks\": []}", "unreadable"},
           {"{\"hooks\": {\"PreToolUse\": {}}}", "unreadable"},
           {"{\"a\": \"" + std::string(5 << 20, 'x') + "\"}", "too_large"},
       }) {
    TestHome home;
    fs::path file = File(home.path(), "claude_code");
    WriteAll(file, c.text);
    EXPECT_EQ(applyTool(home.path(), "claude_code", Enforce({"claude_code"})),
              (ToolResult{"failed", false, c.error}))
        << c.text.substr(0, 40);
    EXPECT_EQ(ReadAll(file), c.text);
  }
  TestHome home;
  fs::create_directories(File(home.path(), "claude_code"));
  EXPECT_EQ(applyTool(home.path(), "claude_code", Enforce({"claude_code"})).Error, "unreadable");
}

TEST(ApplyTest, EncodingOfTheFileIsKept) {
  TestHome home;
  fs::path file = File(home.path(), "claude_code");
  std::string text = "\xEF\xBB\xBF{\r\n    \"model\": \"opus\",\r\n    \"n\": 1.50\r\n}\r\n";
  WriteAll(file, text);
  EXPECT_EQ(applyTool(home.path(), "claude_code", Enforce({"claude_code"})).State, "installed");
  std::string after = ReadAll(file);
  EXPECT_TRUE(after.starts_with(
      "\xEF\xBB\xBF{\r\n    \"model\": \"opus\",\r\n    \"n\": 1.50,\r\n    \"hooks\": {\r\n"
      "        \"UserPromptSubmit\": [\r\n            {\r\n"));
  for (size_t i = 0; i < after.size(); ++i) {
    if (after[i] == '\n') {
      ASSERT_EQ(after[i - 1], '\r') << "a bare line feed at " << i;
    }
  }
  EXPECT_EQ(applyTool(home.path(), "claude_code", Off()).State, "removed");
  EXPECT_EQ(ReadAll(file), text);
}

TEST(ApplyTest, LinkedSettingsAreUpdatedAtTheTarget) {
  TestHome home;
  fs::path target = home.path() / "dotfiles" / "codex-hooks.json";
  WriteAll(target, "{}");
  fs::path file = File(home.path(), "codex");
  fs::create_directories(file.parent_path());
  if (!platform::testing::MakeSymlink(target, file)) {
    GTEST_SKIP() << "this system makes no symbolic links for this process";
  }
  EXPECT_EQ(applyTool(home.path(), "codex", Enforce({"codex"})).State, "installed");
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_NE(ReadAll(target).find("ambertide-managed"), std::string::npos);

  fs::path dangling = File(home.path(), "cursor");
  fs::create_directories(dangling.parent_path());
  ASSERT_TRUE(platform::testing::MakeSymlink(home.path() / "missing.json", dangling));
  EXPECT_EQ(applyTool(home.path(), "cursor", Enforce({"cursor"})),
            (ToolResult{"failed", false, "unreadable"}));
}

TEST(ApplyTest, ApplyCoversAllToolsAndMovedFolders) {
  TestHome home;
  Locations loc{.claude = home.path() / "moved-claude"};
  Results r = Apply(home.path(), Enforce({"claude_code", "cursor"}), loc);
  EXPECT_EQ(r["claude_code"].State, "installed");
  EXPECT_EQ(r["codex"], (ToolResult{"absent", false, ""}));
  EXPECT_EQ(r["cursor"].State, "installed");
  EXPECT_EQ(r["copilot"], (ToolResult{"absent", false, ""}));
  EXPECT_TRUE(fs::exists(home.path() / "moved-claude" / "settings.json"));
  EXPECT_FALSE(fs::exists(home.path() / ".claude"));
}

}  // namespace
}  // namespace ambertide::codinghooks
