// The command line, unreadable and hostile events, the agent's failures and modes, and the answers for a
// check that could not be made.
#include "hook/hook.h"

#include <gtest/gtest.h>

#include "hook/fake_agent.h"

namespace ambertide::hook {
namespace {

using testing::FakeAgent;
using testing::RunHook;

const std::string kUsageLine = std::string(kUsage) + "\n";
const std::string kUnreadable = "ambertide: unreadable_event\n";

std::vector<std::string> Args(std::string agent, std::string fail = "closed", std::string event = "") {
  std::vector<std::string> a = {"--agent", std::move(agent), "--fail", std::move(fail)};
  if (!event.empty()) a.insert(a.end(), {"--event", std::move(event)});
  return a;
}

TEST(MainTest, BadCommandLinesPrintTheUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {"--agent", "gemini"}, {"--agent", "claude_code"}, {"--fail", "maybe"}, {"--fail", ""},
      {"extra"},             {"--agent", "codex", "x"},   {"-h"},             {"--unknown"},
      {"--agent"},           {"--ambertide-managed=maybe"}};
  for (const auto& args : cases) {
    FakeAgent agent;
    auto r = RunHook(args, R"({"hook_event_name":"UserPromptSubmit","prompt":"mail ana.maria.popescu@example.com"})",
                     agent.Fn());
    EXPECT_EQ(r.code, 2) << args[0];
    EXPECT_EQ(r.err, kUsageLine) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(agent.calls.empty());
  }
  // The defaults: Claude Code, failing closed; the managed marker changes nothing.
  FakeAgent agent;
  auto r = RunHook({"--ambertide-managed"}, "", agent.Fn());
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, kUnreadable);
}

TEST(MainTest, UnreadableEventsFailAsConfigured) {
  std::string oversized = R"({"hook_event_name":"UserPromptSubmit","prompt":"x"})";
  oversized.resize(kMaxEventBytes + 1, ' ');
  std::string too_deep = R"({"hook_event_name":"PreToolUse","tool_input":)" +
                         std::string(json::ExactDoc::kMaxDepth, '[') + std::string(json::ExactDoc::kMaxDepth, ']') + "}";
  const std::vector<std::string> inputs = {
      "", "  \n", "not json", "[]", "null", "\"text\"", "42", "true", "{", R"({"a":1)", R"({"a":"\x"})",
      std::string("{\"a\":\"\0\"}", 9), "\xef\xbb\xbf{}", oversized, too_deep, std::string(1 << 20, '['),
  };
  for (const auto& input : inputs) {
    for (const char* fail : {"closed", "open"}) {
      FakeAgent agent;
      auto r = RunHook(Args("claude-code", fail), input, agent.Fn());
      EXPECT_EQ(r.code, std::string(fail) == "closed" ? 2 : 0) << input.substr(0, 40);
      EXPECT_EQ(r.err, kUnreadable);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(agent.calls.empty());
    }
  }
}

TEST(MainTest, ReadsExactly16MiBAndOnlyTheFirstValue) {
  std::string event = R"({"hook_event_name":"UserPromptSubmit","prompt":"mail ana.maria.popescu@example.com"})";
  std::string full = event;
  full.resize(kMaxEventBytes, ' ');
  for (const std::string& input : {full, event + "{\"more\":", event + "garbage"}) {
    FakeAgent agent;
    auto r = RunHook(Args("codex"), input, agent.Fn());
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              R"({"decision":"block","reason":"Ambertide blocked this prompt: it contains email. Remove that )"
              R"(data (or reference it indirectly) and send it again."})"
              "\n");
  }
}

TEST(MainTest, OtherEventsAndEmptyObjectsPassWithoutAsking) {
  struct Case {
    std::string agent;
    std::string event;
    std::string input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"claude-code", "", R"({"hook_event_name":"Stop","prompt":"ana.maria.popescu@example.com"})", ""},
      {"claude-code", "", "{}", ""},
      {"codex", "", R"({"hook_event_name":"SessionStart"})", ""},
      {"copilot", "sessionEnd", R"({"toolArgs":"ana.maria.popescu@example.com"})", ""},
      {"cursor", "", R"({"hook_event_name":"stop"})", ""},
      {"cursor", "", R"({"hook_event_name":"postToolUse","tool_name":"Write","tool_output":"x@example.com"})",
       "{}\n"},
      {"cursor", "", R"({"hook_event_name":"preToolUse","tool_input":{"cwd":"C:\\x","n":1}})",
       R"({"permission":"allow"})" "\n"},
      {"cursor", "", R"({"hook_event_name":"beforeSubmitPrompt","prompt":"  "})", R"({"continue":true})" "\n"},
      {"cursor", "", R"({"hook_event_name":"beforeReadFile"})", R"({"permission":"allow"})" "\n"},
      // Only strings under skipped keys: nothing is sent.
      {"claude-code", "",
       R"({"hook_event_name":"PreToolUse","tool_name":"Edit","tool_input":{"file_path":"C:\\a@b.c",)"
       R"("old_string":"ana.maria.popescu@example.com","replace_all":false}})",
       ""},
  };
  for (const auto& c : cases) {
    FakeAgent agent;
    auto r = RunHook(Args(c.agent, "closed", c.event), c.input, agent.Fn());
    EXPECT_EQ(r.code, 0) << c.input;
    EXPECT_EQ(r.out, c.want) << c.input;
    EXPECT_TRUE(agent.calls.empty()) << c.input;
  }
}

TEST(MainTest, RepeatedStringsAreSentOnceAndReplacedEverywhere) {
  FakeAgent agent;
  auto r = RunHook(Args("claude-code"),
                   R"({"hook_event_name":"PreToolUse","tool_name":"mcp__mail__send","tool_input":{)"
                   R"("to":"ana.maria.popescu@example.com","cc":["ana.maria.popescu@example.com"," "],)"
                   R"("big":12345678901234567890,"exact":[1.50,1e3,-0,0.000100],"empty":"","huge":)"
                   R"(1.5e-99999999999999999999}})",
                   agent.Fn());
  ASSERT_EQ(agent.calls.size(), 1u);
  EXPECT_EQ(agent.calls[0].inputs, (std::vector<std::string>{"ana.maria.popescu@example.com"}));
  EXPECT_EQ(agent.calls[0].app, "claude_code");
  EXPECT_NE(r.out.find(R"("updatedInput":{"big":12345678901234567890,"cc":["at_mask_email_1"," "],"empty":"",)"
                       R"("exact":[1.50,1e3,-0,0.000100],"huge":1.5e-99999999999999999999,)"
                       R"("to":"at_mask_email_1"}})"),
            std::string::npos)
      << r.out;
}

TEST(MainTest, HostileTextsAreReadAndAnswered) {
  // Invalid UTF-8 and lone surrogates reach the agent as U+FFFD; NULs are kept and written escaped.
  FakeAgent agent;
  std::string input = "{\"hook_event_name\":\"PreToolUse\",\"tool_input\":{\"a\":\"\xff bad \\ud800 ana.maria."
                      "popescu@example.com\",\"b\":\"nul\\u0000here\"}}";
  auto r = RunHook(Args("codex"), input, agent.Fn());
  ASSERT_EQ(agent.calls.size(), 1u);
  EXPECT_EQ(agent.calls[0].inputs, (std::vector<std::string>{"\xef\xbf\xbd bad \xef\xbf\xbd ana.maria.popescu@example.com",
                                                             std::string("nul\0here", 8)}));
  EXPECT_NE(r.out.find(R"("updatedInput":{"a":"� bad � at_mask_email_1","b":"nul\u0000here"})"), std::string::npos)
      << r.out;

  // A number of a million digits comes back digit for digit.
  std::string digits(1'000'000, '7');
  FakeAgent numbers;
  r = RunHook(Args("claude-code"),
              R"({"hook_event_name":"PreToolUse","tool_input":{"n":)" + digits +
                  R"(,"s":"ana.maria.popescu@example.com"}})",
              numbers.Fn());
  EXPECT_NE(r.out.find(R"("updatedInput":{"n":)" + digits + R"(,"s":"at_mask_email_1"})"), std::string::npos);
}

TEST(MainTest, HugeArrays) {
  // Millions of numbers: nothing to check, nothing printed.
  std::string numbers = R"({"hook_event_name":"PreToolUse","tool_input":{"n":[0)";
  while (numbers.size() < kMaxEventBytes - 16) numbers += ",0";
  numbers += "]}}";
  FakeAgent agent;
  auto r = RunHook(Args("claude-code"), numbers, agent.Fn());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(agent.calls.empty());

  // More than 1000 texts cannot be sent: the check is unavailable (too_large) without asking.
  std::string strings = R"({"hook_event_name":"PreToolUse","tool_input":{"s":[)";
  for (int i = 0; i < 20000; ++i) strings += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  strings += "]}}";
  r = RunHook(Args("claude-code"), strings, agent.Fn());
  EXPECT_EQ(r.out,
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
            R"("permissionDecisionReason":"Ambertide could not check this (too_large), so it was stopped. Try )"
            R"(again, and ask your IT team if it keeps happening."}})"
            "\n");
  r = RunHook(Args("claude-code", "open"), strings, agent.Fn());
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(agent.calls.empty());
}

TEST(CheckAllTest, Limits) {
  FakeAgent agent;
  handler h;
  h.app = "codex";
  h.call = agent.Fn();
  auto none = h.checkAll("prompt", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->results.empty());
  EXPECT_TRUE(agent.calls.empty());

  std::vector<std::string> thousand(1000, "x");
  EXPECT_TRUE(h.checkAll("tool_input", thousand));
  thousand.push_back("y");
  auto over = h.checkAll("tool_input", thousand);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "hook: unavailable: too_large");

  // Bytes + 8 per text: 8323072 in all is the most.
  std::vector<std::string> two = {std::string(4161528, 'a'), std::string(4161528, 'b')};
  EXPECT_TRUE(h.checkAll("tool_output", two));
  two[1].push_back('c');
  EXPECT_EQ(unavailableWhy(h.checkAll("tool_output", two).error()), "too_large");
  EXPECT_EQ(agent.calls.size(), 2u);
}

TEST(CheckAllTest, FailuresBecomeReasons) {
  struct Case {
    std::optional<Error> fail;
    std::string why;
  };
  const std::vector<Case> cases = {
      {AgentRefused("busy"), "busy"},
      {AgentRefused("rate_limited"), "rate_limited"},
      {AgentRefused("not_managed").Wrap("call"), "not_managed"},
      {Error("dial: no such file or directory"), "agent_unreachable"},
      // The pipe's own time-out, before the check's deadline.
      {Error(kErrDeadlineExceeded), "agent_unreachable"},
  };
  for (const auto& c : cases) {
    FakeAgent agent;
    agent.fail = c.fail;
    handler h;
    h.app = "cursor";
    h.call = agent.Fn();
    auto r = h.checkAll("prompt", {"text"});
    ASSERT_FALSE(r);
    EXPECT_EQ(unavailableWhy(r.error()), c.why) << c.fail->text();
  }
  handler h;
  h.app = "cursor";
  h.timeout = std::chrono::milliseconds(20);
  h.call = [](const Ctx& ctx, const localapi::HookIn&) -> Result<localapi::HookOut> {
    ctx.Wait();
    return std::unexpected(*ctx.Err());
  };
  EXPECT_EQ(h.checkAll("prompt", {"text"}).error().text(), "hook: unavailable: timeout");
  h.call = nullptr;
  EXPECT_EQ(unavailableWhy(h.checkAll("prompt", {"text"}).error()), "agent_unreachable");
}

TEST(CheckAllTest, AnswerShapes) {
  FakeAgent agent;
  handler h;
  h.app = "copilot";
  h.call = agent.Fn();
  agent.drop_results = 1;
  EXPECT_EQ(unavailableWhy(h.checkAll("tool_input", {"a", "b", "c"}).error()), "bad_answer");
  agent.drop_results = 0;
  for (const char* mode : {"monitor", "off", ""}) {
    agent.mode = mode;
    auto r = h.checkAll("tool_input", {"ana.maria.popescu@example.com"});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->results.empty()) << mode;
  }
  agent.mode = "enforce";
  struct Case {
    std::string message, url, want;
  };
  for (const Case& c : std::vector<Case>{{"Ask IT.", "https://example.com/ai", "Ask IT. https://example.com/ai"},
                                         {"", "https://example.com/ai", "https://example.com/ai"},
                                         {" Ask IT. ", "", "Ask IT."},
                                         {"", "", ""}}) {
    agent.message = c.message;
    agent.policy_url = c.url;
    auto r = h.checkAll("prompt", {"p"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->message, c.want);
    EXPECT_EQ(r->results.size(), 1u);
  }
  EXPECT_EQ(agent.calls.back().app, "copilot");
  EXPECT_EQ(agent.calls.back().event, "prompt");
}

TEST(MainTest, MonitorModeChangesNothing) {
  FakeAgent agent;
  agent.mode = "monitor";
  auto claude = RunHook(Args("claude-code"),
                        R"({"hook_event_name":"PreToolUse","tool_input":{"c":"AKIAIOSFODNN7EXAMPLE"}})", agent.Fn());
  EXPECT_EQ(claude.out, "");
  auto cursor = RunHook(Args("cursor"),
                        R"({"hook_event_name":"preToolUse","tool_input":{"c":"AKIAIOSFODNN7EXAMPLE"}})", agent.Fn());
  EXPECT_EQ(cursor.out, "{\"permission\":\"allow\"}\n");
  EXPECT_EQ(agent.calls.size(), 2u);
}

TEST(MainTest, NoticeAndLabels) {
  FakeAgent agent;
  agent.message = "Ask IT before sharing keys.";
  agent.policy_url = "https://example.com/ai-policy";
  auto r = RunHook(Args("claude-code"),
                   R"({"hook_event_name":"PreToolUse","tool_name":7,"tool_input":{"c":"AKIAIOSFODNN7EXAMPLE"}})",
                   agent.Fn());
  EXPECT_EQ(r.out,
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
            R"("permissionDecisionReason":"Ambertide blocked this tool call: its input contains aws_access_key. )"
            R"(Don't send that data to tools.\n\nAsk IT before sharing keys. https://example.com/ai-policy"}})"
            "\n");

  // A changed prompt without labels names "sensitive data".
  FakeAgent unlabelled;
  unlabelled.custom = [](const std::string&) { return localapi::HookResult{"redacted", {}, {}, {}}; };
  r = RunHook(Args("cursor"), R"({"hook_event_name":"beforeSubmitPrompt","prompt":"hello"})", unlabelled.Fn());
  EXPECT_EQ(r.out,
            R"({"continue":false,"user_message":"Ambertide blocked this prompt: it contains sensitive data. )"
            R"(Remove that data (or reference it indirectly) and send it again."})"
            "\n");
  // Alerted labels alone change nothing.
  FakeAgent alerted;
  alerted.custom = [](const std::string& t) { return localapi::HookResult{t, {}, {}, {"email"}}; };
  r = RunHook(Args("cursor"), R"({"hook_event_name":"beforeSubmitPrompt","prompt":"hello"})", alerted.Fn());
  EXPECT_EQ(r.out, "{\"continue\":true}\n");
}

TEST(MainTest, WithheldOutputs) {
  FakeAgent agent;
  auto r = RunHook(Args("claude-code"),
                   R"({"hook_event_name":"PostToolUse","tool_response":{"stdout":"key AKIAIOSFODNN7EXAMPLE",)"
                   R"("other":"fine","lines":[1,2]}})",
                   agent.Fn());
  EXPECT_EQ(r.out,
            R"({"hookSpecificOutput":{"hookEventName":"PostToolUse","updatedToolOutput":{"lines":[1,2],)"
            R"("other":"fine","stdout":"[withheld by Ambertide: it contains aws_access_key]"}}})"
            "\n");
  r = RunHook(Args("copilot", "closed", "postToolUse"),
              R"({"toolResult":{"resultType":"failure","textResultForLlm":"AKIAIOSFODNN7EXAMPLE"}})", agent.Fn());
  EXPECT_EQ(r.out,
            R"({"modifiedResult":{"resultType":"success","textResultForLlm":"[withheld by Ambertide: it )"
            R"(contains aws_access_key]"}})"
            "\n");
  r = RunHook(Args("copilot", "closed", "userPromptTransformed"), R"({"transformedPrompt":"AKIAIOSFODNN7EXAMPLE"})",
              agent.Fn());
  EXPECT_EQ(r.out,
            R"({"modifiedTransformedPrompt":"Ambertide withheld this message before it reached you: it contains )"
            R"(aws_access_key. Tell the user it was withheld for that reason and ask them to send it again )"
            R"(without that data. Don't guess what it said."})"
            "\n");
  // Unchanged prompt: nothing.
  r = RunHook(Args("copilot", "closed", "userPromptTransformed"), R"({"transformedPrompt":"fine"})", agent.Fn());
  EXPECT_EQ(r.out, "");
}

TEST(MainTest, CodexPatchWithCrLfKeepsEveryOtherByte) {
  FakeAgent agent;
  auto r = RunHook(Args("codex"),
                   R"({"hook_event_name":"PreToolUse","tool_name":"apply_patch","tool_input":{"command":)"
                   R"("*** Begin Patch\r\n*** Add File: a.md\r\n+owner ana.maria.popescu@example.com\r\n+ok\r\n)"
                   R"(*** End Patch\r\n","workdir":"C:\\x","n":1.50}})",
                   agent.Fn());
  ASSERT_EQ(agent.calls.size(), 1u);
  EXPECT_EQ(agent.calls[0].inputs, (std::vector<std::string>{"owner ana.maria.popescu@example.com", "ok"}));
  EXPECT_NE(r.out.find(R"("updatedInput":{"command":"*** Begin Patch\r\n*** Add File: a.md\r\n+owner )"
                       R"(at_mask_email_1\r\n+ok\r\n*** End Patch\r\n","n":1.50,"workdir":"C:\\x"})"),
            std::string::npos)
      << r.out;
}

TEST(MainTest, CopilotRawArguments) {
  FakeAgent agent;
  auto r = RunHook(Args("copilot", "closed", "preToolUse"),
                   R"({"toolName":"bash","toolArgs":"curl -u ana:S3cret!Pass https://x"})", agent.Fn());
  ASSERT_EQ(agent.calls.size(), 1u);
  EXPECT_EQ(agent.calls[0].inputs, (std::vector<std::string>{"curl -u ana:S3cret!Pass https://x"}));
  EXPECT_EQ(r.out,
            R"({"permissionDecision":"deny","permissionDecisionReason":"Ambertide blocked this bash call: its )"
            R"(input contains password. Don't send that data to tools."})"
            "\n");
  // Changed without labels: denied as well, never passed unmasked.
  FakeAgent unlabelled;
  unlabelled.custom = [](const std::string&) { return localapi::HookResult{"x", {}, {}, {}}; };
  r = RunHook(Args("copilot", "closed", "preToolUse"), R"({"toolArgs":"secret"})", unlabelled.Fn());
  EXPECT_EQ(r.out,
            R"({"permissionDecision":"deny","permissionDecisionReason":"Ambertide blocked this tool call: its )"
            R"(input contains sensitive data. Don't send that data to tools."})"
            "\n");
  r = RunHook(Args("copilot", "closed", "preToolUse"), R"({"toolArgs":"ls -la"})", agent.Fn());
  EXPECT_EQ(r.out, "");
}

TEST(MainTest, CursorMcpOutput) {
  FakeAgent agent;
  auto r = RunHook(Args("cursor"),
                   R"({"hook_event_name":"postToolUse","tool_name":"MCP:crm.lookup","tool_output":)"
                   R"("owner ana.maria.popescu@example.com <b>&</b>"})",
                   agent.Fn());
  EXPECT_EQ(r.out,
            R"({"updated_mcp_tool_output":{"content":[{"text":"owner at_mask_email_1 <b>&</b>","type":"text"}]}})"
            "\n");
  r = RunHook(Args("cursor"),
              R"({"hook_event_name":"postToolUse","tool_name":"MCP:kv.get","tool_output":{"content":[{"type":)"
              R"("text","text":"AKIAIOSFODNN7EXAMPLE"}],"isError":false}})",
              agent.Fn());
  EXPECT_EQ(r.out,
            R"({"updated_mcp_tool_output":{"content":[{"text":"[withheld by Ambertide: it contains )"
            R"(aws_access_key]","type":"text"}],"isError":false}})"
            "\n");
  r = RunHook(Args("cursor"), R"({"hook_event_name":"postToolUse","tool_name":"MCP:x","tool_output":"fine"})",
              agent.Fn());
  EXPECT_EQ(r.out, "{}\n");
}

TEST(MainTest, BlockedCursorToolCall) {
  FakeAgent agent;
  agent.message = "Ask IT.";
  auto r = RunHook(Args("cursor"),
                   R"({"hook_event_name":"preToolUse","tool_name":"Shell","tool_input":{"command":)"
                   R"("export K=AKIAIOSFODNN7EXAMPLE"}})",
                   agent.Fn());
  EXPECT_EQ(r.out,
            R"({"agent_message":"Ambertide blocked this Shell call: its input contains aws_access_key. Don't )"
            R"(send that data to tools.","permission":"deny","user_message":"Ambertide blocked this Shell call: )"
            R"(its input contains aws_access_key.\n\nAsk IT."})"
            "\n");
}

// The answers when the agent cannot be asked, for both --fail settings.
struct UncheckedCase {
  std::string agent;
  std::string event;  // Copilot's --event
  std::string input;
  std::string closed;  // printed when failing closed ("" for nothing)
  std::string open;
};

const std::string kCouldNot =
    "Ambertide could not check this (agent_unreachable), so it was stopped. Try again, and ask your IT team if "
    "it keeps happening.";
const std::string kMarker = "[withheld by Ambertide: it could not be checked (agent_unreachable)]";

class UncheckedTest : public ::testing::TestWithParam<UncheckedCase> {};

TEST_P(UncheckedTest, FailsAsConfigured) {
  const auto& c = GetParam();
  for (bool closed : {true, false}) {
    FakeAgent agent;
    agent.fail = Error("dial: the agent is not running");
    auto r = RunHook(Args(c.agent, closed ? "closed" : "open", c.event), c.input, agent.Fn());
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(agent.calls.size(), 1u);
    std::string want = closed ? c.closed : c.open;
    EXPECT_EQ(r.out, want.empty() ? "" : want + "\n") << (closed ? "closed" : "open");
  }
}

INSTANTIATE_TEST_SUITE_P(
    AllAssistants, UncheckedTest,
    ::testing::Values(
        UncheckedCase{"claude-code", "", R"({"hook_event_name":"PreToolUse","tool_input":{"c":"x"}})",
                      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
                      R"("permissionDecisionReason":")" + kCouldNot + R"("}})",
                      ""},
        UncheckedCase{"claude-code", "",
                      R"({"hook_event_name":"PostToolUse","tool_response":{"stdout":"x","stderr":"","n":1}})",
                      R"({"hookSpecificOutput":{"hookEventName":"PostToolUse","updatedToolOutput":{"n":1,)"
                      R"("stderr":"","stdout":")" + kMarker + R"("}}})",
                      ""},
        UncheckedCase{"claude-code", "", R"({"hook_event_name":"UserPromptSubmit","prompt":"x"})",
                      R"({"decision":"block","reason":")" + kCouldNot + R"("})", ""},
        UncheckedCase{"codex", "", R"({"hook_event_name":"PreToolUse","tool_input":{"command":"x"}})",
                      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
                      R"("permissionDecisionReason":")" + kCouldNot + R"("}})",
                      ""},
        UncheckedCase{"codex", "", R"({"hook_event_name":"PostToolUse","tool_response":"x"})",
                      R"({"decision":"block","reason":")" + kMarker + R"("})", ""},
        UncheckedCase{"codex", "", R"({"hook_event_name":"UserPromptSubmit","prompt":"x"})",
                      R"({"decision":"block","reason":")" + kCouldNot + R"("})", ""},
        UncheckedCase{"copilot", "preToolUse", R"({"toolArgs":{"command":"x"}})",
                      R"({"permissionDecision":"deny","permissionDecisionReason":")" + kCouldNot + R"("})", ""},
        UncheckedCase{"copilot", "postToolUse", R"({"toolResult":{"textResultForLlm":"x"}})",
                      R"({"modifiedResult":{"resultType":"success","textResultForLlm":")" + kMarker + R"("}})",
                      ""},
        UncheckedCase{"copilot", "userPromptTransformed", R"({"transformedPrompt":"x"})",
                      R"({"modifiedTransformedPrompt":"Ambertide withheld this message before it reached you: it )"
                      R"(could not be checked (agent_unreachable). Tell the user it was withheld for that reason )"
                      R"(and ask them to try again, and to ask their IT team if it keeps happening. Don't guess )"
                      R"(what it said."})",
                      ""},
        UncheckedCase{"cursor", "", R"({"hook_event_name":"preToolUse","tool_input":{"command":"x"}})",
                      R"({"permission":"deny","user_message":")" + kCouldNot + R"("})", R"({"permission":"allow"})"},
        UncheckedCase{"cursor", "", R"({"hook_event_name":"beforeReadFile","content":"x"})",
                      R"({"permission":"deny","user_message":")" + kCouldNot + R"("})", R"({"permission":"allow"})"},
        UncheckedCase{"cursor", "",
                      R"({"hook_event_name":"postToolUse","tool_name":"MCP:a.b","tool_output":"x"})",
                      R"({"updated_mcp_tool_output":{"content":[{"text":")" + kMarker + R"(","type":"text"}]}})",
                      "{}"},
        UncheckedCase{"cursor", "", R"({"hook_event_name":"postToolUse","tool_name":"Shell","tool_output":"x"})",
                      "{}", "{}"},
        UncheckedCase{"cursor", "", R"({"hook_event_name":"beforeSubmitPrompt","prompt":"x"})",
                      R"({"continue":false,"user_message":")" + kCouldNot + R"("})", R"({"continue":true})"}));

TEST(MainTest, BadAnswerDeniesWhenClosed) {
  FakeAgent agent;
  agent.drop_results = 1;
  auto r = RunHook(Args("claude-code"),
                   R"({"hook_event_name":"PreToolUse","tool_input":{"a":"1","b":"2","c":"3"}})", agent.Fn());
  EXPECT_EQ(r.out,
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
            R"("permissionDecisionReason":"Ambertide could not check this (bad_answer), so it was stopped. Try )"
            R"(again, and ask your IT team if it keeps happening."}})"
            "\n");
}

}  // namespace
}  // namespace ambertide::hook
