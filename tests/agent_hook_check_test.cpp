// The coding-assistant hooks end to end: real `ambertide-agent hook` processes, fed the events each
// assistant sends, ask the real agent through its local API socket, and the agent asks devcloud's AI gateway
// with the device key. What each assistant is told (masked, blocked, alerted, monitor, off, refusals,
// time-outs, no agent) is checked byte for byte with its exit code. The agent's hooks keeper installs,
// repairs and removes its entries in two users' settings, and the heartbeat reports its status; the
// developer-tools environment is set, kept and put back exactly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "harness/agent.h"
#include "harness/files.h"
#include "localapi/client.h"
#include "platform/registry.h"

namespace ambertide::harness {
namespace {

namespace fs = std::filesystem;
using platform::RegistryValue;
using platform::RegKey;
using platform::RegView;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr uint32_t kNobody = 65534;
// The assistants' hook events, as the hook command's unit tests use them.
const fs::path kSamples = AMBERTIDE_HOOK_TESTDATA;

std::string Str(const boost::json::value* v) {
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "<not a string>";
}

struct HookRun {
  int code = -1;
  std::string out;  // standard output byte for byte
  std::string err;
};

const std::vector<std::string> kClaude = {"--agent", "claude-code", "--fail", "closed",
                                          "--ambertide-managed"};
const std::vector<std::string> kCodex = {"--agent", "codex", "--fail", "closed", "--ambertide-managed"};
const std::vector<std::string> kCursor = {"--agent", "cursor", "--fail", "closed", "--ambertide-managed"};
std::vector<std::string> Copilot(std::string event, std::string fail = "closed") {
  return {
      "--agent", "copilot", "--event", std::move(event), "--fail", std::move(fail), "--ambertide-managed"};
}
std::vector<std::string> Open(std::vector<std::string> args) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--fail") args[i + 1] = "open";
  }
  return args;
}

// The notice devcloud's gateway sends with every answer that found something, as the hook appends it.
const std::string kNotice =
    "\\n\\nSensitive data was found. The organization's AI policy applies to coding assistants. "
    "https://policy.devcloud.example/ai";
std::string CouldNotCheck(const std::string& why) {
  return "Ambertide could not check this (" + why +
         "), so it was stopped. Try again, and ask your IT team if it keeps happening.";
}

class AgentHookCheckTest : public AgentTest {
 protected:
  void SetUp() override {
    if (AgentProgram().empty()) GTEST_SKIP() << "the agent is not part of this build";
    AgentTest::SetUp();
    if (HasFatalFailure()) return;
    // The other user must be able to reach its home below the test's folder.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }

  void SetHooks(std::string_view mode, const std::vector<std::string>& tools) {
    boost::json::array list;
    for (const auto& t : tools) list.emplace_back(boost::json::string(t));
    boost::json::object hooks{{"mode", mode}, {"tools", std::move(list)}};
    ASSERT_TRUE(
        cloud_->MergePolicy(json::Write(boost::json::object{{"coding_agent_hooks", std::move(hooks)}})));
  }

  // An enrolled agent directory (device key, platform, policy key); the machine root lists the logged-on
  // users so that the hooks keeper writes only into the test's homes.
  AgentRun EnrolledRun(const std::string& name) {
    AgentRun run;
    run.name = name;
    run.dir = dir_ / name;
    run.machine_root = dir_ / (name + "-machine");
    fs::create_directories(run.dir);
    fs::create_directories(run.machine_root);
    EXPECT_TRUE(WriteText(run.dir / "device.key", std::string(kTestKey) + "\n"));
    auto public_key = cloud_->PolicyPublicKey();
    EXPECT_TRUE(public_key) << public_key.error().text();
    run.config = BaseConfig();
    run.config.erase("key");
    run.config["key_file"] = (run.dir / "device.key").string();
    run.config["device_id"] = kTestDeviceId;
    run.config["server"] = cloud_->api_url();
    run.config["policy_public_key"] = public_key ? *public_key : "";
    return run;
  }

  void WriteSessions(const AgentRun& run, const std::vector<std::pair<uint32_t, fs::path>>& users) {
    std::string text = "{\"sessions\": [";
    for (size_t i = 0; i < users.size(); ++i) {
      fs::create_directories(users[i].second);
      text += (i ? ", " : "") + std::string("{\"id\": \"") + std::to_string(i + 1) + "\", \"user\": \"u" +
              std::to_string(i + 1) + "\", \"uid\": " + std::to_string(users[i].first) +
              ", \"gid\": " + std::to_string(users[i].first) + ", \"home\": \"" + users[i].second.string() +
              "\"}";
    }
    text += "]}\n";
    ASSERT_TRUE(WriteText(run.machine_root / "sessions.json", text));
  }

  // Starts the agent and waits until the policy in force came from the platform and the local API answers.
  Agent* StartEnrolled(const AgentRun& run) {
    Agent* agent = StartAgent(run);
    if (agent == nullptr) return nullptr;
    EXPECT_TRUE(agent->process().WaitForLog("policy_applied", {{"source", "platform"}}, 15s))
        << agent->process().Transcript();
    EXPECT_TRUE(WaitForLocalAPI(run)) << agent->process().Transcript();
    return agent;
  }

  static std::string Pipe(const AgentRun& run) {
    return (run.machine_root / "pipes" / "ambertide-agent").string();
  }

  static bool WaitForLocalAPI(const AgentRun& run) {
    for (int i = 0; i < 100; ++i) {
      localapi::Status st;
      if (localapi::Call(Ctx::WithTimeout(Ctx::Background(), 5s), Pipe(run), {.op = "status"}, &st))
        return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The policy the platform serves now reaches the agent: a control event brings a heartbeat at once, whose
  // answer names the new version.
  void BringPolicy(Agent* agent) {
    auto p = cloud_->Policy();
    ASSERT_TRUE(p) << p.error().text();
    std::string version = Str(p->if_contains("version"));
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(cloud_->Control("POST", "/control/events", R"({"control":1})"));
      if (agent->process().WaitForLog("policy_applied", {{"version", boost::json::string(version)}}, 2s))
        return;
    }
    FAIL() << "policy " << version << " did not arrive: " << agent->process().Transcript();
  }

  // One hook process as an assistant starts it: the event on standard input, the answer on standard output.
  HookRun Hook(const fs::path& machine_root, const std::vector<std::string>& args, std::string_view event,
               EnvChanges more = {}) {
    static int counter = 0;
    fs::path in = dir_ / ("hook" + std::to_string(++counter) + ".in");
    EXPECT_TRUE(WriteText(in, event));
    EnvChanges env = AgentEnv(machine_root);
    for (auto& [k, v] : more) env[k] = v;
    env["AT_IN"] = in.string();
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" hook \"$@\" <\"$AT_IN\"",
                                     AgentProgram().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunCommand(argv, 60s, env);
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return {};
    return HookRun{r->exit_code, r->out, r->err};
  }
  HookRun HookSample(const AgentRun& run, const std::vector<std::string>& args, const std::string& sample) {
    return Hook(run.machine_root, args, ReadText(kSamples / sample));
  }

  void Gateway(std::string_view body) {
    auto r = cloud_->Control("POST", "/control/gateway", body);
    ASSERT_TRUE(r) << r.error().text();
  }
  boost::json::object GatewayStats() {
    auto r = cloud_->Control("GET", "/control/gateway");
    EXPECT_TRUE(r && r->is_object());
    return r && r->is_object() ? r->as_object().at("stats").as_object() : boost::json::object{};
  }
  int64_t GatewayChecks() { return GatewayStats().at("checks").as_int64(); }

  // Each gateway setting (control body) with the reason the assistants are given: fail-closed Claude Code
  // and Copilot stop or withhold with it, fail-open Cursor lets the prompt through.
  void ExpectUnavailableChecks(const std::vector<std::pair<std::string, std::string>>& cases);
};

struct HookCase {
  std::string name;
  std::vector<std::string> args;
  std::string sample;
  std::string want;  // standard output without its line feed; empty: nothing is printed
};

void ExpectHook(const HookRun& r, const HookCase& c) {
  EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
  EXPECT_EQ(r.err, "") << c.name;
  EXPECT_EQ(r.out, c.want.empty() ? "" : c.want + "\n") << c.name;
}

// ---------------------------------------------------------------------------------------------------------
// The hook command through the agent and the gateway

TEST_F(AgentHookCheckTest, EachAssistantIsToldWhatWasMaskedOrBlocked) {
  SetHooks("enforce", {"claude_code", "codex", "cursor", "copilot"});
  AgentRun run = EnrolledRun("agent");
  WriteSessions(run, {{::geteuid(), dir_ / "home"}});
  Agent* agent = StartEnrolled(run);
  ASSERT_NE(agent, nullptr);

  const std::vector<HookCase> cases = {
      {"claude prompt with a card, an IBAN and an address is blocked", kClaude,
       "claude-code/UserPromptSubmit.json",
       R"({"decision":"block","hookSpecificOutput":{"hookEventName":"UserPromptSubmit","suppressOriginalPrompt":true},)"
       R"("reason":"Ambertide blocked this prompt: it contains card_number, email, iban. Remove that data (or )"
       R"(reference it indirectly) and send it again.)" +
           kNotice + R"("})"},
      {"claude Bash call with a cloud key is denied", kClaude, "claude-code/PreToolUse.Bash.json",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
       R"("permissionDecisionReason":"Ambertide blocked this Bash call: its input contains aws_access_key. )"
       R"(Don't send that data to tools.)" +
           kNotice + R"("}})"},
      {"claude Edit call runs masked after the user's approval", kClaude, "claude-code/PreToolUse.Edit.json",
       R"({"hookSpecificOutput":{"additionalContext":"Ambertide masked email in this Edit call's input: the tool )"
       R"(received at_mask_ tokens (or redactions) instead of those values.","hookEventName":"PreToolUse",)"
       R"("permissionDecision":"ask","permissionDecisionReason":"Ambertide masked email in this Edit call's )"
       R"(input. Allow it to run the call with the masked values.","updatedInput":{"file_path":"C:\\Users\\Ana )"
       R"(Maria\\project\\src\\settings.py","new_string":"SMTP_PASSWORD = \"Zażółć-gęślą-jaźń-2026!\"  # owner: )"
       R"(at_mask_email_1","old_string":"SMTP_PASSWORD = \"changeme\"","replace_all":false}}})"},
      {"claude PowerShell call with nothing sensitive passes", kClaude,
       "claude-code/PreToolUse.PowerShell.json", ""},
      {"claude Bash output is masked in its own shape", kClaude, "claude-code/PostToolUse.Bash.json",
       R"({"hookSpecificOutput":{"hookEventName":"PostToolUse","updatedToolOutput":{"interrupted":false,)"
       R"("isImage":false,"noOutputExpected":false,"stderr":"","stdout":"# Producție — nu publicați\n)"
       R"(DATABASE_URL=postgres://app:Tr0ub4dor&3@db.internal.example.com:5432/prod\n)"
       R"(AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\nOWNER_EMAIL=at_mask_email_1\n)"
       R"(RATE=1.50\n"}}})"},
      {"codex patch keeps every line but the masked ones", kCodex, "codex/PreToolUse.apply_patch.json",
       R"({"hookSpecificOutput":{"additionalContext":"Ambertide masked email in this apply_patch call's input: )"
       R"(the tool received at_mask_ tokens (or redactions) instead of those values.","hookEventName":)"
       R"("PreToolUse","permissionDecision":"allow","updatedInput":{"command":"*** Begin Patch\n*** Update )"
       R"(File: src/config.py\n@@ class Settings:\n-    SMTP_PASSWORD = \"changeme\"\n+    SMTP_PASSWORD = )"
       R"(\"Zażółć-gęślą-jaźń-2026!\"\n+    OWNER = \"at_mask_email_1\"\n+\n+    RATE = 1.50\n     DEBUG = )"
       R"(False\n*** Add File: docs/contacts.md\n+# Contacts\n+- Ana-Maria Popescu <at_mask_email_1>\n*** )"
       R"(End Patch\n"}}})"},
      {"codex output comes back masked in the block reason", kCodex, "codex/PostToolUse.Bash.json",
       R"({"decision":"block","reason":"Ambertide masked email in this tool's output. The output, masked:\n)"
       R"(DATABASE_URL=postgres://app:Tr0ub4dor&3@db.internal.example.com:5432/prod\r\n)"
       R"(AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\r\nOWNER_EMAIL=at_mask_email_1\r\n)"
       R"(RATE=1.50\r\n"})"},
      {"codex prompt is blocked", kCodex, "codex/UserPromptSubmit.json",
       R"({"decision":"block","reason":"Ambertide blocked this prompt: it contains email, iban. Remove that )"
       R"(data (or reference it indirectly) and send it again.)" +
           kNotice + R"("})"},
      {"cursor shell call runs masked", kCursor, "cursor/preToolUse.Shell.json",
       R"({"permission":"allow","updated_input":{"command":"$env:PGPASSWORD='Tr0ub4dor&3'; psql -h )"
       R"(db.internal.example.com -U app -c \"select * from customers where email='at_mask_email_1' limit )"
       R"(1000\"","working_directory":"C:\\Users\\Ana Maria\\project"}})"},
      {"cursor shell output is flagged", kCursor, "cursor/postToolUse.Shell.json",
       R"({"additional_context":"Ambertide found email in this command's output. Cursor doesn't let Ambertide )"
       R"(mask command output, so treat those values as confidential: don't repeat them, and don't put them in )"
       R"(files, other commands or messages."})"},
      {"cursor file read is denied", kCursor, "cursor/beforeReadFile.json",
       R"({"permission":"deny","user_message":"Ambertide kept this file from the agent: it contains )"
       R"(aws_access_key, email.)" +
           kNotice + R"("})"},
      {"cursor prompt is stopped", kCursor, "cursor/beforeSubmitPrompt.json",
       R"({"continue":false,"user_message":"Ambertide blocked this prompt: it contains card_number, iban. )"
       R"(Remove that data (or reference it indirectly) and send it again.)" +
           kNotice + R"("})"},
      {"copilot prompt reaches the model masked", Copilot("userPromptTransformed"),
       "copilot/userPromptTransformed.json",
       R"({"modifiedTransformedPrompt":"Adaugă clientul Ana-Maria Popescu (at_mask_email_1, IBAN )"
       R"(at_mask_iban_1) cu plafon 1.50 × 1e3 RON — ✓ 日本語 🔐 <b>&</b>\n\n<attached_file )"
       R"(path=\"C:\\Users\\Ana Maria\\project\\clients.csv\">\nid,name,email\n1,Ana-Maria )"
       R"(Popescu,at_mask_email_1\n</attached_file>"})"},
      {"copilot tool result is masked", Copilot("postToolUse"), "copilot/postToolUse.json",
       R"({"modifiedResult":{"resultType":"success","textResultForLlm":"DATABASE_URL=postgres://app:)"
       R"(Tr0ub4dor&3@db.internal.example.com:5432/prod\r\nAWS_SECRET_ACCESS_KEY=)"
       R"(wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\r\nOWNER_EMAIL=at_mask_email_1\r\nRATE=1.50\r\n"}})"},
      {"copilot call with nothing sensitive passes", Copilot("preToolUse"), "copilot/preToolUse.bash.json",
       ""},
  };
  int64_t checks = GatewayChecks();
  for (const auto& c : cases) ExpectHook(HookSample(run, c.args, c.sample), c);
  // Every event had something to check, and each was one call at the gateway with the device key.
  boost::json::object stats = GatewayStats();
  EXPECT_EQ(stats.at("checks").as_int64(), checks + static_cast<int64_t>(cases.size()));
  EXPECT_EQ(Str(stats.if_contains("last_authorization")), "Bearer " + std::string(kTestKey));
  EXPECT_THAT(Str(stats.if_contains("last_request")), HasSubstr(R"("app":"copilot","event":"tool_input")"));
  EXPECT_THAT(Str(stats.if_contains("last_request")), HasSubstr(R"("mode":"enforce")"));
}

TEST_F(AgentHookCheckTest, AlertsMonitorAndOffLetEverythingPass) {
  SetHooks("enforce", {"claude_code", "cursor"});
  AgentRun run = EnrolledRun("agent");
  WriteSessions(run, {{::geteuid(), dir_ / "home"}});
  Agent* agent = StartEnrolled(run);
  ASSERT_NE(agent, nullptr);

  // Only reported: nothing masked or blocked, so nothing changes.
  Gateway(R"({"actions":{"email":"alert","card_number":"alert","iban":"alert","aws_access_key":"alert"}})");
  ExpectHook(HookSample(run, kClaude, "claude-code/UserPromptSubmit.json"),
             {"alerted claude prompt", {}, "", ""});
  ExpectHook(HookSample(run, kCursor, "cursor/beforeSubmitPrompt.json"),
             {"alerted cursor prompt", {}, "", R"({"continue":true})"});
  Gateway(R"({"reset":true})");

  // An assistant the policy does not list is not checked at all.
  int64_t checks = GatewayChecks();
  ExpectHook(HookSample(run, kCodex, "codex/UserPromptSubmit.json"), {"unlisted codex", {}, "", ""});
  ExpectHook(HookSample(run, Copilot("preToolUse"), "copilot/preToolUse.bash.json"),
             {"unlisted copilot", {}, "", ""});
  EXPECT_EQ(GatewayChecks(), checks);

  // Monitor: the gateway sees the texts, the assistant is never held up or changed.
  SetHooks("monitor", {"claude_code", "cursor"});
  BringPolicy(agent);
  ExpectHook(HookSample(run, kClaude, "claude-code/PreToolUse.Bash.json"),
             {"monitored claude call", {}, "", ""});
  ExpectHook(HookSample(run, kCursor, "cursor/preToolUse.Shell.json"),
             {"monitored cursor call", {}, "", R"({"permission":"allow"})"});
  for (int i = 0; i < 100 && GatewayChecks() < checks + 2; ++i) std::this_thread::sleep_for(50ms);
  boost::json::object stats = GatewayStats();
  EXPECT_EQ(stats.at("checks").as_int64(), checks + 2);
  EXPECT_THAT(Str(stats.if_contains("last_request")), HasSubstr(R"("mode":"monitor")"));

  // Off: nothing is asked.
  SetHooks("off", {"claude_code", "cursor"});
  BringPolicy(agent);
  checks = GatewayChecks();
  ExpectHook(HookSample(run, kClaude, "claude-code/PreToolUse.Bash.json"), {"off claude call", {}, "", ""});
  ExpectHook(HookSample(run, kCursor, "cursor/beforeReadFile.json"),
             {"off cursor read", {}, "", R"({"permission":"allow"})"});
  EXPECT_EQ(GatewayChecks(), checks);
}

TEST_F(AgentHookCheckTest, APausedAgentLetsEveryCheckPassUntilProtectionResumes) {
  SetHooks("enforce", {"claude_code"});
  AgentRun run = EnrolledRun("agent");
  constexpr std::string_view kSecret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
  ASSERT_TRUE(WriteText(run.dir / "pause-secret", std::string(kSecret) + "\n"));
  fs::permissions(run.dir / "pause-secret", fs::perms(0600));
  WriteSessions(run, {{::geteuid(), dir_ / "home"}});
  Agent* agent = StartEnrolled(run);
  ASSERT_NE(agent, nullptr);
  auto blocked = HookSample(run, kClaude, "claude-code/PreToolUse.Bash.json");
  ASSERT_THAT(blocked.out, HasSubstr(R"("permissionDecision":"deny")")) << blocked.err;

  auto issued = cloud_->Control(
      "POST", "/control/pause-code",
      R"({"device":")" + std::string(kTestDeviceId) + R"(","secret":")" + std::string(kSecret) + R"("})");
  ASSERT_TRUE(issued) << issued.error().text();
  localapi::Status st;
  auto paused = localapi::Call(Ctx::WithTimeout(Ctx::Background(), 30s), Pipe(run),
                               {.op = "pause",
                                .pause = localapi::PauseIn{Str(issued->as_object().if_contains("code")), "demo"}},
                               &st);
  ASSERT_TRUE(paused) << paused.error().text();
  ASSERT_TRUE(st.paused);

  // While paused the gateway is not asked and the assistant's call runs as it came.
  int64_t checks = GatewayChecks();
  ExpectHook(HookSample(run, kClaude, "claude-code/PreToolUse.Bash.json"), {"paused claude call", {}, "", ""});
  ExpectHook(HookSample(run, kClaude, "claude-code/UserPromptSubmit.json"),
             {"paused claude prompt", {}, "", ""});
  EXPECT_EQ(GatewayChecks(), checks);

  auto resumed = localapi::Call(Ctx::WithTimeout(Ctx::Background(), 30s), Pipe(run), {.op = "resume"}, &st);
  ASSERT_TRUE(resumed) << resumed.error().text();
  EXPECT_FALSE(st.paused);
  EXPECT_EQ(HookSample(run, kClaude, "claude-code/PreToolUse.Bash.json").out, blocked.out);
}

void AgentHookCheckTest::ExpectUnavailableChecks(
    const std::vector<std::pair<std::string, std::string>>& cases) {
  AgentHookCheckTest& t = *this;
  t.SetHooks("enforce", {"claude_code", "codex", "cursor", "copilot"});
  AgentRun run = t.EnrolledRun("agent");
  t.WriteSessions(run, {{::geteuid(), t.dir_ / "home"}});
  Agent* agent = t.StartEnrolled(run);
  ASSERT_NE(agent, nullptr);
  for (const auto& [control, why] : cases) {
    t.Gateway(R"({"reset":true})");
    t.Gateway(control);
    ExpectHook(t.HookSample(run, kClaude, "claude-code/PreToolUse.Edit.json"),
               {control + " closed",
                {},
                "",
                R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
                R"("permissionDecisionReason":")" +
                    CouldNotCheck(why) + R"("}})"});
    ExpectHook(t.HookSample(run, Copilot("postToolUse"), "copilot/postToolUse.json"),
               {control + " closed copilot",
                {},
                "",
                R"({"modifiedResult":{"resultType":"success","textResultForLlm":"[withheld by Ambertide: it )"
                R"(could not be checked ()" +
                    why + R"()]"}})"});
    ExpectHook(t.HookSample(run, Open(kCursor), "cursor/beforeSubmitPrompt.json"),
               {control + " open", {}, "", R"({"continue":true})"});
  }
  EXPECT_FALSE(agent->process().Logs("hook_check", {{"level", "WARN"}, {"app", "claude_code"}}).empty());
}

TEST_F(AgentHookCheckTest, GatewayRefusalCodesReachTheAssistant) {
  ExpectUnavailableChecks({
      {R"({"refuse":{"status":429,"code":"rate_limited"}})", "rate_limited"},
      {R"({"refuse":{"status":401,"code":"api_key_revoked"}})", "api_key_revoked"},
      {R"({"refuse":{"status":403,"code":"module_disabled"}})", "module_disabled"},
      {R"({"refuse":{"status":403,"code":"org_suspended"}})", "refused"},
      {R"({"refuse":{"status":413,"code":"anything"}})", "too_large"},
  });
}

TEST_F(AgentHookCheckTest, GatewayFaultsAreUnavailableOrTooLarge) {
  ExpectUnavailableChecks({
      {R"({"fault":"oversized"})", "too_large"},
      {R"({"fault":"bad_gateway"})", "unavailable"},
      {R"({"fault":"server_error"})", "unavailable"},
      {R"({"fault":"unreadable"})", "unavailable"},
      {R"({"fault":"wrong_mode"})", "unavailable"},
      {R"({"fault":"wrong_count"})", "unavailable"},
  });
}

TEST_F(AgentHookCheckTest, AtMostEightEnforceChecksAtTheGatewayAtOnce) {
  SetHooks("enforce", {"cursor"});
  AgentRun run = EnrolledRun("agent");
  WriteSessions(run, {{::geteuid(), dir_ / "home"}});
  Agent* agent = StartEnrolled(run);
  ASSERT_NE(agent, nullptr);
  // Held long enough at the gateway that all twelve hook processes ask while the first checks still run.
  Gateway(R"({"slow_ms":3000,"reset":true})");
  const std::string event = ReadText(kSamples / "cursor/preToolUse.Shell.json");
  std::vector<HookRun> runs(12);
  std::vector<std::thread> threads;
  for (auto& r : runs) threads.emplace_back([&] { r = Hook(run.machine_root, kCursor, event); });
  for (auto& t : threads) t.join();
  // The ninth and later waited for a free slot and were then answered like the others.
  for (const auto& r : runs) {
    EXPECT_EQ(r.code, 0);
    EXPECT_THAT(r.out, HasSubstr("at_mask_email_1")) << r.err;
  }
  boost::json::object stats = GatewayStats();
  EXPECT_EQ(stats.at("checks").as_int64(), 12);
  EXPECT_EQ(stats.at("max_in_flight").as_int64(), 8);
}

TEST_F(AgentHookCheckTest, SlowGatewayTimesOutAfterTwentySeconds) {
  SetHooks("enforce", {"claude_code"});
  AgentRun run = EnrolledRun("agent");
  WriteSessions(run, {{::geteuid(), dir_ / "home"}});
  Agent* agent = StartEnrolled(run);
  ASSERT_NE(agent, nullptr);
  Gateway(R"({"slow_ms":24000})");
  ExpectHook(
      HookSample(run, kClaude, "claude-code/UserPromptSubmit.json"),
      {"slow gateway", {}, "", R"({"decision":"block","reason":")" + CouldNotCheck("unavailable") + R"("})"});
  EXPECT_TRUE(agent->process().WaitForLog("hook_check", {{"app", "claude_code"}, {"error", "timeout"}}, 5s))
      << agent->process().Transcript();
}

TEST_F(AgentHookCheckTest, UnreachableAgentFailsClosedOrOpen) {
  fs::path machine = dir_ / "no-agent-machine";
  fs::create_directories(machine);
  const std::string marker = "[withheld by Ambertide: it could not be checked (agent_unreachable)]";
  const std::vector<HookCase> cases = {
      {"claude prompt closed", kClaude, "claude-code/UserPromptSubmit.json",
       R"({"decision":"block","reason":")" + CouldNotCheck("agent_unreachable") + R"("})"},
      {"claude prompt open", Open(kClaude), "claude-code/UserPromptSubmit.json", ""},
      {"claude output closed", kClaude, "claude-code/PostToolUse.Read.json",
       R"({"hookSpecificOutput":{"hookEventName":"PostToolUse","updatedToolOutput":{"file":{"content":")" +
           marker + R"(","filePath":")" + marker +
           R"(","numLines":4,"startLine":1,"totalLines":4},"type":")" + marker + R"("}}})"},
      {"codex output closed", kCodex, "codex/PostToolUse.Bash.json",
       R"({"decision":"block","reason":")" + marker + R"("})"},
      {"codex call open", Open(kCodex), "codex/PreToolUse.Bash.json", ""},
      {"cursor read closed", kCursor, "cursor/beforeReadFile.json",
       R"({"permission":"deny","user_message":")" + CouldNotCheck("agent_unreachable") + R"("})"},
      {"cursor read open", Open(kCursor), "cursor/beforeReadFile.json", R"({"permission":"allow"})"},
      {"copilot call closed", Copilot("preToolUse"), "copilot/preToolUse.bash.json",
       R"({"permissionDecision":"deny","permissionDecisionReason":")" + CouldNotCheck("agent_unreachable") +
           R"("})"},
      {"copilot call open", Copilot("preToolUse", "open"), "copilot/preToolUse.bash.json", ""},
  };
  for (const auto& c : cases) ExpectHook(Hook(machine, c.args, ReadText(kSamples / c.sample)), c);
}

// ---------------------------------------------------------------------------------------------------------
// The hooks keeper in the running agent

// A user's own Claude Code settings: other members, one own hook group and a number written as 0.050.
constexpr std::string_view kOwnClaude = R"({
  "model": "opus",
  "feedbackSurveyRate": 0.050,
  "hooks": {
    "PreToolUse": [
      {
        "matcher": "Bash",
        "hooks": [
          {
            "type": "command",
            "command": "~/bin/check-rm.sh",
            "statusMessage": "Checking for rm"
          }
        ]
      }
    ]
  },
  "env": {
    "LANG": "ro_RO.UTF-8"
  }
}
)";
// A user's own Codex hooks, with CR LF line ends.
constexpr std::string_view kOwnCodex =
    "{\r\n  \"hooks\": {\r\n    \"SessionStart\": [\r\n      {\r\n        \"matcher\": "
    "\"startup|resume\",\r\n"
    "        \"hooks\": [\r\n          {\r\n            \"type\": \"command\",\r\n"
    "            \"command\": \"python3 ~/.codex/hooks/session_start.py\",\r\n            \"timeout\": 15\r\n"
    "          }\r\n        ]\r\n      }\r\n    ]\r\n  }\r\n}\r\n";
constexpr std::string_view kOwnCursor = R"({
  "version": 1,
  "hooks": {
    "afterFileEdit": [
      {
        "command": "./hooks/format.sh"
      }
    ]
  }
}
)";

uint32_t OwnerOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : ~0u;
}

void ChownTree(const fs::path& root, uint32_t uid) {
  ASSERT_EQ(::lchown(root.c_str(), uid, uid), 0);
  for (const auto& e : fs::recursive_directory_iterator(root))
    ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0);
}

class AgentHooksKeeperTest : public AgentHookCheckTest {
 protected:
  void SetUp() override {
    AgentHookCheckTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    root_ = ::geteuid() == 0;
    // As root the first user is "nobody", so the child that writes its files really switches users.
    uid_a_ = root_ ? kNobody : ::geteuid();
    for (const auto& [home, files] :
         std::vector<std::pair<fs::path, std::vector<std::pair<fs::path, std::string_view>>>>{
             {home_a_, {{".claude/settings.json", kOwnClaude}}},
             {home_b_, {{".codex/hooks.json", kOwnCodex}, {".cursor/hooks.json", kOwnCursor}}}}) {
      for (const auto& [rel, text] : files) {
        fs::create_directories((home / rel).parent_path());
        ASSERT_TRUE(WriteText(home / rel, text));
      }
    }
    fs::create_directories(home_a_);
    if (root_) ChownTree(home_a_, uid_a_);
    run_ = EnrolledRun("agent");
    WriteSessions(run_, {{uid_a_, home_a_}, {::geteuid(), home_b_}});
  }

  // Waits until the file holds the agent's entries (or, with false, until it holds none or is gone).
  static bool WaitForEntries(const fs::path& p, bool present, Duration timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::error_code ec;
      bool has = fs::exists(p, ec) && ReadText(p).find("--ambertide-managed") != std::string::npos;
      if (has == present) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
  }

  // The next heartbeat's report, brought at once by a control event.
  boost::json::object NextReport(const std::function<bool(const boost::json::object&)>& pred) {
    boost::json::object found;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      EXPECT_TRUE(cloud_->Control("POST", "/control/events", R"({"control":1})"));
      auto beats = cloud_->HeartbeatsWhen(
          [&](const boost::json::object& h) {
            const auto* last = h.if_contains("last");
            return last && last->is_object() && pred(last->as_object().at("report").as_object());
          },
          2s);
      if (beats) return beats->at("last").as_object().at("report").as_object();
    }
    ADD_FAILURE() << "no heartbeat report as expected";
    return found;
  }

  static std::string HooksOf(const boost::json::object& report) {
    const auto* h = report.if_contains("coding_agent_hooks");
    return h ? json::Write(*h) : "<none>";
  }

  fs::path home_a_ = dir_ / "home-a";
  fs::path home_b_ = dir_ / "home-b";
  bool root_ = false;
  uint32_t uid_a_ = 0;
  AgentRun run_;
};

TEST_F(AgentHooksKeeperTest, InstallsRepairsAndRemovesForEveryUser) {
  SetHooks("enforce", {"claude_code", "codex", "cursor", "copilot"});
  Agent* agent = StartEnrolled(run_);
  ASSERT_NE(agent, nullptr);

  const std::vector<fs::path> files = {
      home_a_ / ".claude" / "settings.json", home_a_ / ".codex" / "hooks.json",
      home_a_ / ".cursor" / "hooks.json",    home_a_ / ".copilot" / "hooks" / "ambertide.json",
      home_b_ / ".claude" / "settings.json", home_b_ / ".codex" / "hooks.json",
      home_b_ / ".cursor" / "hooks.json",    home_b_ / ".copilot" / "hooks" / "ambertide.json"};
  for (const auto& f : files)
    ASSERT_TRUE(WaitForEntries(f, true)) << f << "\n" << agent->process().Transcript();
  // The users' own entries and settings stay where they were; the agent's are added after them.
  std::string claude = ReadText(home_a_ / ".claude" / "settings.json");
  EXPECT_THAT(claude, HasSubstr(R"("feedbackSurveyRate": 0.050)"));
  EXPECT_LT(claude.find("~/bin/check-rm.sh"), claude.find("--ambertide-managed"));
  EXPECT_EQ(OwnerOf(home_a_ / ".codex" / "hooks.json"), uid_a_);
  EXPECT_THAT(ReadText(home_b_ / ".codex" / "hooks.json"), HasSubstr("session_start.py\",\r\n"));
  EXPECT_THAT(ReadText(home_b_ / ".cursor" / "hooks.json"), HasSubstr(R"("failClosed": true)"));
  // The hook entries name the agent and never its key.
  for (const auto& f : files) EXPECT_THAT(ReadText(f), Not(HasSubstr(std::string(kTestKey)))) << f;

  boost::json::object report = NextReport([](const boost::json::object& r) {
    return HooksOf(r) ==
           R"({"claude_code":"installed","codex":"installed","copilot":"installed","cursor":"installed"})";
  });
  EXPECT_EQ(report.at("tamper_events").as_int64(), 0);

  // A user takes the agent's entries out of the Codex file; a new policy version wakes the keeper, which
  // writes them again and counts a repair.
  ASSERT_TRUE(WriteText(home_b_ / ".codex" / "hooks.json", kOwnCodex));
  ASSERT_TRUE(cloud_->MergePolicy(R"({"allow_pause":false})"));
  BringPolicy(agent);
  ASSERT_TRUE(agent->process().WaitForLog("coding_hooks_restored", {{"tool", "codex"}}, 20s))
      << agent->process().Transcript();
  EXPECT_TRUE(WaitForEntries(home_b_ / ".codex" / "hooks.json", true));
  report = NextReport([](const boost::json::object& r) { return r.at("tamper_events").as_int64() > 0; });
  EXPECT_EQ(json::Write(report.at("tamper_types")), R"(["coding_agent_hooks"])");

  // The policy drops the hooks: only the agent's entries go, the users' files are as they were.
  SetHooks("off", {});
  BringPolicy(agent);
  for (const auto& f : files)
    ASSERT_TRUE(WaitForEntries(f, false)) << f << "\n" << agent->process().Transcript();
  EXPECT_EQ(ReadText(home_a_ / ".claude" / "settings.json"), kOwnClaude);
  EXPECT_EQ(ReadText(home_b_ / ".codex" / "hooks.json"), kOwnCodex);
  EXPECT_EQ(ReadText(home_b_ / ".cursor" / "hooks.json"), kOwnCursor);
  EXPECT_FALSE(fs::exists(home_a_ / ".copilot" / "hooks" / "ambertide.json"));
  report = NextReport([](const boost::json::object& r) {
    return HooksOf(r) == R"({"claude_code":"off","codex":"off","cursor":"off"})";
  });
  EXPECT_FALSE(fs::exists(run_.dir / "coding-hooks.json"));
}

TEST_F(AgentHooksKeeperTest, RemoveCommandTakesOutOnlyTheAgentsEntries) {
  SetHooks("monitor", {"claude_code", "codex", "cursor"});
  Agent* agent = StartEnrolled(run_);
  ASSERT_NE(agent, nullptr);
  for (const auto& f : {home_a_ / ".claude" / "settings.json", home_b_ / ".codex" / "hooks.json",
                        home_b_ / ".cursor" / "hooks.json"}) {
    ASSERT_TRUE(WaitForEntries(f, true)) << f << "\n" << agent->process().Transcript();
  }
  // In monitor mode the entries never stop an assistant.
  EXPECT_THAT(ReadText(home_b_ / ".cursor" / "hooks.json"), HasSubstr(R"("failClosed": false)"));
  EXPECT_EQ(agent->process().Stop(15s), 0);
  // Hooks stay while the agent is stopped.
  EXPECT_TRUE(WaitForEntries(home_b_ / ".codex" / "hooks.json", true, 0ms));

  auto r = RunAgentRaw({"coding-hooks-remove", "-dir", run_.dir.string()}, AgentEnv(run_.machine_root),
                       dir_.path());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_EQ(ReadText(home_a_ / ".claude" / "settings.json"), kOwnClaude);
  EXPECT_EQ(ReadText(home_b_ / ".codex" / "hooks.json"), kOwnCodex);
  EXPECT_EQ(ReadText(home_b_ / ".cursor" / "hooks.json"), kOwnCursor);
  EXPECT_FALSE(fs::exists(home_b_ / ".claude" / "settings.json") &&
               ReadText(home_b_ / ".claude" / "settings.json").find("ambertide") != std::string::npos);
  EXPECT_FALSE(fs::exists(run_.dir / "coding-hooks.json"));
}

// ---------------------------------------------------------------------------------------------------------
// The developer-tools environment

constexpr std::string_view kEnvKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

class AgentDevEnvTest : public AgentTest {
 protected:
  void SetUp() override {
    if (AgentProgram().empty()) GTEST_SKIP() << "the agent is not part of this build";
    AgentTest::SetUp();
  }
  static RegKey EnvKey() { return RegKey{.view = RegView::k64, .path = std::string(kEnvKey)}; }
  // name -> "kind:text", or "absent".
  std::map<std::string, std::string> Env(const fs::path& machine_root) {
    auto reg = platform::OpenFileRegistry(machine_root);
    std::map<std::string, std::string> out;
    for (const char* name : {"HTTPS_PROXY", "NO_PROXY", "SSL_CERT_FILE", "REQUESTS_CA_BUNDLE",
                             "CURL_CA_BUNDLE", "NODE_EXTRA_CA_CERTS", "PATH"}) {
      auto v = reg->Get(EnvKey(), name);
      EXPECT_TRUE(v) << v.error().text();
      if (!v || !*v) {
        out[name] = "absent";
      } else {
        out[name] = std::string((*v)->kind == platform::RegKind::kExpandSz ? "expand_sz:" : "sz:") +
                    (*v)->AsString().value_or("?");
      }
    }
    return out;
  }
  Agent* Start(const fs::path& machine, bool developer_tools, const std::string& name) {
    AgentRun run;
    run.name = name;
    run.dir = dir_ / "agent";
    run.machine_root = machine;
    run.config = BaseConfig();
    run.config["developer_tools"] = developer_tools;
    run.config["listen"] = listen_;
    return StartAgent(run);
  }
  bool WaitForEnv(const fs::path& machine,
                  const std::function<bool(const std::map<std::string, std::string>&)>& pred) {
    for (int i = 0; i < 200; ++i) {
      if (pred(Env(machine))) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::string listen_;
};

TEST_F(AgentDevEnvTest, VariablesAreSetKeptAndRestoredExactly) {
  fs::path machine = dir_ / "machine";
  fs::path agent_dir = dir_ / "agent";
  fs::create_directories(machine);
  fs::create_directories(agent_dir);
  {
    auto reg = platform::OpenFileRegistry(machine);
    ASSERT_TRUE(reg->Set(EnvKey(), "HTTPS_PROXY", RegistryValue::Sz("http://corp-proxy.example:8080")));
    ASSERT_TRUE(reg->Set(EnvKey(), "NO_PROXY", RegistryValue::ExpandSz("%USERDNSDOMAIN%,.corp.example")));
    ASSERT_TRUE(reg->Set(EnvKey(), "PATH", RegistryValue::ExpandSz("%SystemRoot%\\system32")));
  }
  listen_ = "127.0.0.1:" + std::to_string(FreePort());
  const std::map<std::string, std::string> before = Env(machine);
  const std::string bundle = (agent_dir / "dev-ca-bundle.pem").string();
  const std::map<std::string, std::string> on = {
      {"HTTPS_PROXY", "sz:http://" + listen_},
      {"NO_PROXY", "sz:localhost,127.0.0.1,::1,.local,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16"},
      {"SSL_CERT_FILE", "sz:" + bundle},
      {"REQUESTS_CA_BUNDLE", "sz:" + bundle},
      {"CURL_CA_BUNDLE", "sz:" + bundle},
      {"NODE_EXTRA_CA_CERTS", "absent"},  // no organization CA
      {"PATH", "expand_sz:%SystemRoot%\\system32"},
  };

  Agent* first = Start(machine, true, "first");
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(WaitForEnv(machine, [&](const auto& env) { return env == on; }))
      << first->process().Transcript();
  EXPECT_TRUE(first->process().WaitForLog("developer_tools_env", {{"level", "INFO"}, {"on", true}}, 5s));
  EXPECT_THAT(ReadText(bundle), HasSubstr("-----BEGIN CERTIFICATE-----"));
  const std::string saved = ReadText(agent_dir / "devenv-state.json");
  EXPECT_THAT(saved, HasSubstr(R"("HTTPS_PROXY":"http://corp-proxy.example:8080")"));
  // The status shows the row.
  localapi::Status st;
  ASSERT_TRUE(localapi::Call(Ctx::WithTimeout(Ctx::Background(), 15s),
                             (machine / "pipes" / "ambertide-agent").string(), {.op = "status"}, &st));
  ASSERT_FALSE(st.checks.empty());
  EXPECT_EQ(st.checks.back().id, "developer_tools");
  EXPECT_EQ(st.checks.back().state, "info");
  EXPECT_EQ(st.checks.back().detail, "on");
  EXPECT_EQ(first->process().Stop(15s), 0);

  // A restart keeps the variables and never saves its own values as the previous ones.
  EXPECT_EQ(Env(machine), on);
  Agent* second = Start(machine, true, "second");
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(second->process().WaitForLog("started", {}, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Env(machine), on);
  EXPECT_EQ(ReadText(agent_dir / "devenv-state.json"), saved);
  EXPECT_EQ(second->process().Stop(15s), 0);

  // Developer tools off: every value is back as it was, kind included, and the agent's files are gone.
  Agent* third = Start(machine, false, "third");
  ASSERT_NE(third, nullptr);
  ASSERT_TRUE(WaitForEnv(machine, [&](const auto& env) { return env == before; }))
      << third->process().Transcript();
  EXPECT_EQ(Env(machine).at("NO_PROXY"), "expand_sz:%USERDNSDOMAIN%,.corp.example");
  for (int i = 0; i < 100 && fs::exists(agent_dir / "devenv-state.json"); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(agent_dir / "devenv-state.json"));
  // The bundle goes right after the variables.
  for (int i = 0; i < 100 && fs::exists(bundle); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(bundle));
}

}  // namespace
}  // namespace ambertide::harness
