// Claude Code and Codex: the same event shapes (PreToolUse, PostToolUse, UserPromptSubmit), answered in
// their own forms.
#include "hook/handler.h"
#include "hook/texts.h"

namespace ambertide::hook {

namespace {

std::string toolName(json::ExactValue ev) {
  std::string name = stringField(ev, "tool_name");
  return name.empty() ? "tool" : name;
}

json::ExactValue orNull(std::optional<json::ExactValue> v, const json::ExactDoc& null_doc) {
  return v ? *v : null_doc.root();
}

const json::ExactDoc& NullDoc() {
  static const json::ExactDoc doc = std::move(*json::ExactDoc::ParseFirst("null"));
  return doc;
}

std::string blockedToolReason(std::string_view tool, const std::vector<std::string>& labels) {
  return "Ambertide blocked this " + std::string(tool) + " call: its input contains " + keys(labels) +
         ". Don't send that data to tools.";
}

std::string maskedToolContext(std::string_view tool, const std::vector<std::string>& labels) {
  return "Ambertide masked " + keys(labels) + " in this " + std::string(tool) +
         " call's input: the tool received at_mask_ tokens (or redactions) instead of those values.";
}

// Shown to the user when a masked call waits for approval.
std::string maskedToolApproval(std::string_view tool, const std::vector<std::string>& labels) {
  return "Ambertide masked " + keys(labels) + " in this " + std::string(tool) +
         " call's input. Allow it to run the call with the masked values.";
}

Out preToolDeny(std::string reason) {
  Out inner = Out::Object();
  inner.Set("hookEventName", Out::Text("PreToolUse"))
      .Set("permissionDecision", Out::Text("deny"))
      .Set("permissionDecisionReason", Out::Text(std::move(reason)));
  return std::move(Out::Object().Set("hookSpecificOutput", std::move(inner)));
}

Out decisionBlock(std::string reason) {
  Out o = Out::Object();
  o.Set("decision", Out::Text("block")).Set("reason", Out::Text(std::move(reason)));
  return o;
}

// The texts of a PreToolUse: the added lines of a Codex patch, else every string of the tool input.
struct ToolInput {
  json::ExactValue input;
  std::optional<std::string> patch;  // apply_patch's command
  std::vector<std::string> texts;
};

ToolInput toolInputOf(json::ExactValue ev, bool codex) {
  ToolInput t{orNull(field(ev, "tool_input"), NullDoc()), std::nullopt, {}};
  if (codex && stringField(ev, "tool_name") == "apply_patch") {
    if (auto cmd = t.input.find("command"); cmd && cmd->is_string()) t.patch = std::string(cmd->text());
  }
  t.texts = t.patch ? patchAddedLines(*t.patch) : stringsOf(t.input, skipClaudeCodex);
  return t;
}

// The tool input with its checked texts replaced: for a patch, the input with the patch's command masked.
Out maskedInput(const ToolInput& t, const Verdict& v) {
  if (!t.patch) return replace(t.input, v.inputs, skipClaudeCodex);
  Out o = Out::Object();
  for (uint32_t m : sortedMembers(t.input))
    o.Set(std::string(t.input.key(m)), Out::Rewrite(t.input.value(m)));
  o.Set("command", Out::Text(maskPatch(*t.patch, v.inputs)));
  return o;
}

// PreToolUse of both: deny on a blocked label, rewrite the input when a text changed.
Result<std::optional<Out>> preToolUse(const handler& h, json::ExactValue ev, bool codex) {
  ToolInput t = toolInputOf(ev, codex);
  auto c = h.checkAll("tool_input", t.texts);
  if (!c) return std::unexpected(c.error());
  if (c->results.empty()) return std::nullopt;
  Verdict v = verdictOf(t.texts, *c);
  std::string tool = toolName(ev);
  if (!v.blocked.empty()) return preToolDeny(withMessage(blockedToolReason(tool, v.blocked), c->message));
  if (!v.changed) return std::nullopt;
  Out inner = Out::Object();
  inner.Set("hookEventName", Out::Text("PreToolUse"))
      .Set("updatedInput", maskedInput(t, v))
      .Set("additionalContext", Out::Text(maskedToolContext(tool, v.masked)));
  if (codex) {
    inner.Set("permissionDecision", Out::Text("allow"));
  } else {
    // Claude Code applies updatedInput only together with a decision, and "allow" would also skip the
    // user's approval: "ask" shows the masked call to the user, who approves it as it will run.
    inner.Set("permissionDecision", Out::Text("ask"))
        .Set("permissionDecisionReason", Out::Text(maskedToolApproval(tool, v.masked)));
  }
  return std::move(Out::Object().Set("hookSpecificOutput", std::move(inner)));
}

Result<std::optional<Out>> userPromptSubmit(const handler& h, json::ExactValue ev, bool claude) {
  std::string prompt = stringField(ev, "prompt");
  std::vector<std::string> texts;
  if (!blank(prompt)) texts.push_back(prompt);
  auto c = h.checkAll("prompt", texts);
  if (!c) return std::unexpected(c.error());
  if (c->results.empty()) return std::nullopt;
  Verdict v = verdictOf(texts, *c);
  if (v.all.empty() && !v.changed) return std::nullopt;
  Out o = decisionBlock(withMessage(promptBlocked(v.all), c->message));
  if (claude) {
    Out inner = Out::Object();
    inner.Set("hookEventName", Out::Text("UserPromptSubmit")).Set("suppressOriginalPrompt", Out::Bool(true));
    o.Set("hookSpecificOutput", std::move(inner));
  }
  return o;
}

// The verdict on a tool's output when the check changed some of it; none when nothing changed.
Result<std::optional<Verdict>> changedOutput(const handler& h, const json::ExactValue& response) {
  std::vector<std::string> texts = stringsOf(response, {});
  auto c = h.checkAll("tool_output", texts);
  if (!c) return std::unexpected(c.error());
  if (c->results.empty()) return std::nullopt;
  Verdict v = verdictOf(texts, *c);
  if (!v.changed) return std::nullopt;
  return v;
}

}  // namespace

Result<std::optional<Out>> handler::claude(std::string_view name, json::ExactValue ev) const {
  if (name == "PreToolUse") return preToolUse(*this, ev, false);
  if (name == "UserPromptSubmit") return userPromptSubmit(*this, ev, true);
  if (name != "PostToolUse") return std::nullopt;
  json::ExactValue response = orNull(field(ev, "tool_response"), NullDoc());
  auto v = changedOutput(*this, response);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::nullopt;
  Out inner = Out::Object();
  inner.Set("hookEventName", Out::Text("PostToolUse"))
      .Set("updatedToolOutput", replace(response, (*v)->outputs, {}));
  return std::move(Out::Object().Set("hookSpecificOutput", std::move(inner)));
}

Result<std::optional<Out>> handler::codex(std::string_view name, json::ExactValue ev) const {
  if (name == "PreToolUse") return preToolUse(*this, ev, true);
  if (name == "UserPromptSubmit") return userPromptSubmit(*this, ev, false);
  if (name != "PostToolUse") return std::nullopt;
  json::ExactValue response = orNull(field(ev, "tool_response"), NullDoc());
  auto v = changedOutput(*this, response);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::nullopt;
  // Codex takes no rewritten output: the block's reason carries the masked output to the model instead.
  return decisionBlock("Ambertide masked " + keys((*v)->all) +
                       " in this tool's output. The output, masked:\n" +
                       asText(replace(response, (*v)->outputs, {})));
}

std::optional<Out> handler::claudeUnchecked(std::string_view name, json::ExactValue ev,
                                            std::string_view why) const {
  if (!failClosed) return std::nullopt;
  if (name == "PreToolUse") return preToolDeny(couldNotCheck(why));
  if (name == "UserPromptSubmit") return decisionBlock(couldNotCheck(why));
  if (name != "PostToolUse") return std::nullopt;
  std::string marker = uncheckedMarker(why);
  Out inner = Out::Object();
  inner.Set("hookEventName", Out::Text("PostToolUse"))
      .Set("updatedToolOutput", replace(orNull(field(ev, "tool_response"), NullDoc()),
                                        [marker](std::string_view) { return marker; }, {}));
  return std::move(Out::Object().Set("hookSpecificOutput", std::move(inner)));
}

std::optional<Out> handler::codexUnchecked(std::string_view name, json::ExactValue,
                                           std::string_view why) const {
  if (!failClosed) return std::nullopt;
  if (name == "PreToolUse") return preToolDeny(couldNotCheck(why));
  if (name == "UserPromptSubmit") return decisionBlock(couldNotCheck(why));
  if (name == "PostToolUse") return decisionBlock(uncheckedMarker(why));
  return std::nullopt;
}

}  // namespace ambertide::hook
