// Every assistant's sample events through the whole command, with the agent's answers made by fixed rules
// (fake_agent.h): what is asked and what is printed.
#include <gtest/gtest.h>

#include "hook/fake_agent.h"

namespace ambertide::hook {
namespace {

using testing::FakeAgent;
using testing::RunHook;
using testing::Sample;

struct SampleCase {
  std::string name;
  std::vector<std::string> args;
  std::string file;
  std::string kind;                 // the kind of texts asked about; empty: no request
  std::vector<std::string> inputs;  // the texts asked about (when given)
  std::string want;                 // the line printed (without its line feed); empty: nothing
};

class SamplesTest : public ::testing::TestWithParam<SampleCase> {};

TEST_P(SamplesTest, AsksAndAnswers) {
  const SampleCase& c = GetParam();
  FakeAgent agent;
  auto r = RunHook(c.args, Sample(c.file), agent.Fn());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, c.want.empty() ? "" : c.want + "\n");
  if (c.kind.empty()) {
    EXPECT_TRUE(agent.calls.empty());
    return;
  }
  ASSERT_EQ(agent.calls.size(), 1u);
  EXPECT_EQ(agent.calls[0].event, c.kind);
  if (!c.inputs.empty()) {
    EXPECT_EQ(agent.calls[0].inputs, c.inputs);
  }
}

const std::vector<std::string> kClaude = {"--agent", "claude-code", "--fail", "closed", "--ambertide-managed"};
const std::vector<std::string> kCodex = {"--agent=codex"};
const std::vector<std::string> kCursor = {"-agent", "cursor", "--fail=open"};
std::vector<std::string> Copilot(std::string event) { return {"--agent", "copilot", "--event", std::move(event)}; }

INSTANTIATE_TEST_SUITE_P(
    Claude, SamplesTest,
    ::testing::Values(
        SampleCase{"PreToolUseBashBlocked", kClaude, "claude-code/PreToolUse.Bash.json", "tool_input",
                   {"AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/"
                    "bPxRfiCYEXAMPLEKEY aws s3 ls s3://payroll-ana-maria/ --page-size 1000 && echo 'cost=1.50' > "
                    "\"C:/Users/Ana Maria/project/out.txt\"",
                    "List the payroll bucket"},
                   R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
                   R"("permissionDecisionReason":"Ambertide blocked this Bash call: its input contains )"
                   R"(aws_access_key. Don't send that data to tools."}})"},
        SampleCase{"PreToolUseEditMaskedAsksTheUser", kClaude, "claude-code/PreToolUse.Edit.json", "tool_input",
                   {"SMTP_PASSWORD = \"Zażółć-gęślą-jaźń-2026!\"  # owner: ana.maria.popescu@example.com"},
                   R"({"hookSpecificOutput":{"additionalContext":"Ambertide masked email in this Edit call's )"
                   R"(input: the tool received at_mask_ tokens (or redactions) instead of those values.",)"
                   R"("hookEventName":"PreToolUse","permissionDecision":"ask","permissionDecisionReason":)"
                   R"("Ambertide masked email in this Edit call's input. Allow it to run the call with the )"
                   R"(masked values.","updatedInput":{"file_path":"C:\\Users\\Ana Maria\\project\\src\\)"
                   R"(settings.py","new_string":"SMTP_PASSWORD = \"Zażółć-gęślą-jaźń-2026!\"  # owner: )"
                   R"(at_mask_email_1","old_string":"SMTP_PASSWORD = \"changeme\"","replace_all":false}}})"},
        SampleCase{"PreToolUseWriteMasked", kClaude, "claude-code/PreToolUse.Write.json", "tool_input", {},
                   R"({"hookSpecificOutput":{"additionalContext":"Ambertide masked email, password in this )"
                   R"(Write call's input: the tool received at_mask_ tokens (or redactions) instead of those )"
                   R"(values.","hookEventName":"PreToolUse","permissionDecision":"ask",)"
                   R"("permissionDecisionReason":"Ambertide masked email, password in this Write call's input. )"
                   R"(Allow it to run the call with the masked values.","updatedInput":{"content":"# Producție )"
                   R"(— nu publicați\r\nDATABASE_URL=postgres://app:at_mask_password_2@db.internal.example.com)"
                   R"(:5432/prod\r\nSTRIPE_KEY=sk_test_4eC39HqLyjWDarjtT1zdp7dc\r\nOWNER_EMAIL=at_mask_email_1)"
                   R"(\r\nRATE=1.50\r\n","file_path":"C:\\Users\\Ana Maria\\project\\config\\.env.production"}}})"},
        SampleCase{"PreToolUseNothingFound", kClaude, "claude-code/PreToolUse.PowerShell.json", "tool_input",
                   {}, ""},
        SampleCase{"PostToolUseBashMasked", kClaude, "claude-code/PostToolUse.Bash.json", "tool_output", {},
                   R"({"hookSpecificOutput":{"hookEventName":"PostToolUse","updatedToolOutput":{)"
                   R"("interrupted":false,"isImage":false,"noOutputExpected":false,"stderr":"","stdout":)"
                   R"("# Producție — nu publicați\nDATABASE_URL=postgres://app:at_mask_password_2@)"
                   R"(db.internal.example.com:5432/prod\nAWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/)"
                   R"(bPxRfiCYEXAMPLEKEY\nOWNER_EMAIL=at_mask_email_1\nRATE=1.50\n"}}})"},
        SampleCase{"PostToolUseReadMasked", kClaude, "claude-code/PostToolUse.Read.json", "tool_output", {},
                   R"({"hookSpecificOutput":{"hookEventName":"PostToolUse","updatedToolOutput":{"file":{)"
                   R"("content":"id,name,email,iban,balance\n1,Ana-Maria Popescu,at_mask_email_1,at_mask_iban_1,)"
                   R"(1.50\n2,José Ñúñez,jose.nunez@example.org,ES9121000418450200051332,1e3\n3,山田太郎,)"
                   R"(taro.yamada@example.jp,,-0.00\n","filePath":"C:\\Users\\Ana Maria\\project\\data\\)"
                   R"(customers.csv","numLines":4,"startLine":1,"totalLines":4},"type":"text"}}})"},
        SampleCase{"UserPromptSubmitBlocked", kClaude, "claude-code/UserPromptSubmit.json", "prompt", {},
                   R"({"decision":"block","hookSpecificOutput":{"hookEventName":"UserPromptSubmit",)"
                   R"("suppressOriginalPrompt":true},"reason":"Ambertide blocked this prompt: it contains )"
                   R"(card_number, email, iban. Remove that data (or reference it indirectly) and send it )"
                   R"(again."})"}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Codex, SamplesTest,
    ::testing::Values(
        SampleCase{"PreToolUseBashMaskedAllows", kCodex, "codex/PreToolUse.Bash.json", "tool_input", {},
                   R"({"hookSpecificOutput":{"additionalContext":"Ambertide masked password in this Bash )"
                   R"(call's input: the tool received at_mask_ tokens (or redactions) instead of those )"
                   R"(values.","hookEventName":"PreToolUse","permissionDecision":"allow","updatedInput":{)"
                   R"("command":"curl -s -u ana:at_mask_password_1 https://api.example.com/v1/export?)"
                   R"(limit=1e3 -o \"C:\\Users\\Ana Maria\\project\\export.json\""}}})"},
        SampleCase{"PreToolUseApplyPatchSendsAddedLines", kCodex, "codex/PreToolUse.apply_patch.json",
                   "tool_input",
                   {"    SMTP_PASSWORD = \"Zażółć-gęślą-jaźń-2026!\"", "    OWNER = \"ana.maria.popescu@example.com\"",
                    "    RATE = 1.50", "# Contacts", "- Ana-Maria Popescu <ana.maria.popescu@example.com>"},
                   R"({"hookSpecificOutput":{"additionalContext":"Ambertide masked email in this apply_patch )"
                   R"(call's input: the tool received at_mask_ tokens (or redactions) instead of those )"
                   R"(values.","hookEventName":"PreToolUse","permissionDecision":"allow","updatedInput":{)"
                   R"("command":"*** Begin Patch\n*** Update File: src/config.py\n@@ class Settings:\n-    )"
                   R"(SMTP_PASSWORD = \"changeme\"\n+    SMTP_PASSWORD = \"Zażółć-gęślą-jaźń-2026!\"\n+    )"
                   R"(OWNER = \"at_mask_email_1\"\n+\n+    RATE = 1.50\n     DEBUG = False\n*** Add File: )"
                   R"(docs/contacts.md\n+# Contacts\n+- Ana-Maria Popescu <at_mask_email_1>\n*** End Patch\n"}}})"},
        SampleCase{"PostToolUseBashBlocksWithTheMaskedOutput", kCodex, "codex/PostToolUse.Bash.json",
                   "tool_output", {},
                   R"({"decision":"block","reason":"Ambertide masked email, password in this tool's output. )"
                   R"(The output, masked:\nDATABASE_URL=postgres://app:at_mask_password_2@db.internal.example)"
                   R"(.com:5432/prod\r\nAWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\r\n)"
                   R"(OWNER_EMAIL=at_mask_email_1\r\nRATE=1.50\r\n"})"},
        SampleCase{"UserPromptSubmitBlocked", kCodex, "codex/UserPromptSubmit.json", "prompt", {},
                   R"({"decision":"block","reason":"Ambertide blocked this prompt: it contains email, iban. )"
                   R"(Remove that data (or reference it indirectly) and send it again."})"}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Copilot, SamplesTest,
    ::testing::Values(
        SampleCase{"PreToolUseStringArgsAreTheObject", Copilot("preToolUse"), "copilot/preToolUse.bash.json",
                   "tool_input",
                   {"curl -s -u ana:S3cret!Pass https://api.example.com/v1/export?limit=1e3", "Export customers"},
                   R"({"modifiedArgs":{"command":"curl -s -u ana:at_mask_password_1 https://api.example.com/)"
                   R"(v1/export?limit=1e3","description":"Export customers"},"permissionDecision":"ask",)"
                   R"("permissionDecisionReason":"Ambertide masked password in this bash call's input. Allow )"
                   R"(it to run the call with the masked values."})"},
        SampleCase{"PostToolUseMasked", Copilot("postToolUse"), "copilot/postToolUse.json", "tool_output", {},
                   R"({"modifiedResult":{"resultType":"success","textResultForLlm":"DATABASE_URL=postgres://)"
                   R"(app:at_mask_password_2@db.internal.example.com:5432/prod\r\nAWS_SECRET_ACCESS_KEY=)"
                   R"(wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\r\nOWNER_EMAIL=at_mask_email_1\r\nRATE=1.50\r\n"}})"},
        SampleCase{"UserPromptTransformedMasked", Copilot("userPromptTransformed"),
                   "copilot/userPromptTransformed.json", "prompt", {},
                   R"({"modifiedTransformedPrompt":"Adaugă clientul Ana-Maria Popescu (at_mask_email_1, IBAN )"
                   R"(at_mask_iban_1) cu plafon 1.50 × 1e3 RON — ✓ 日本語 🔐 <b>&</b>\n\n<attached_file )"
                   R"(path=\"C:\\Users\\Ana Maria\\project\\clients.csv\">\nid,name,email\n1,Ana-Maria Popescu,)"
                   R"(at_mask_email_1\n</attached_file>"})"},
        SampleCase{"OtherEventsAreNotChecked", Copilot("sessionStart"), "copilot/preToolUse.bash.json", "", {},
                   ""},
        SampleCase{"EventNameComesFromTheFlagOnly", Copilot(""), "copilot/preToolUse.bash.json", "", {}, ""}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Cursor, SamplesTest,
    ::testing::Values(
        SampleCase{"PreToolUseShellMasked", kCursor, "cursor/preToolUse.Shell.json", "tool_input", {},
                   R"({"permission":"allow","updated_input":{"command":"$env:PGPASSWORD='at_mask_password_2'; )"
                   R"(psql -h db.internal.example.com -U app -c \"select * from customers where )"
                   R"(email='at_mask_email_1' limit 1000\"","working_directory":"C:\\Users\\Ana Maria\\)"
                   R"(project"}})"},
        SampleCase{"PostToolUseShellWarnsTheModel", kCursor, "cursor/postToolUse.Shell.json", "tool_output",
                   {"DATABASE_URL=postgres://app:Tr0ub4dor&3@db.internal.example.com:5432/prod\r\nOWNER_EMAIL="
                    "ana.maria.popescu@example.com\r\nRATE=1.50\r\n"},
                   R"({"additional_context":"Ambertide found email, password in this command's output. Cursor )"
                   R"(doesn't let Ambertide mask command output, so treat those values as confidential: don't )"
                   R"(repeat them, and don't put them in files, other commands or messages."})"},
        SampleCase{"BeforeReadFileDenied", kCursor, "cursor/beforeReadFile.json", "file_read", {},
                   R"({"permission":"deny","user_message":"Ambertide kept this file from the agent: it )"
                   R"(contains aws_access_key, email."})"},
        SampleCase{"BeforeSubmitPromptStopped", kCursor, "cursor/beforeSubmitPrompt.json", "prompt", {},
                   R"({"continue":false,"user_message":"Ambertide blocked this prompt: it contains )"
                   R"(card_number, iban. Remove that data (or reference it indirectly) and send it again."})"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ambertide::hook
