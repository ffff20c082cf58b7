// Copilot: the event name comes from the command line; tool arguments may be an object or a string.
#include "hook/handler.h"
#include "hook/texts.h"

namespace ambertide::hook {

namespace {

std::string toolName(json::ExactValue ev) {
  std::string name = stringField(ev, "toolName");
  return name.empty() ? "tool" : name;
}

Out deny(std::string reason) {
  Out o = Out::Object();
  o.Set("permissionDecision", Out::Text("deny")).Set("permissionDecisionReason", Out::Text(std::move(reason)));
  return o;
}

std::string blockedReason(std::string_view tool, const std::vector<std::string>& labels) {
  return "Ambertide blocked this " + std::string(tool) + " call: its input contains " + keys(labels) +
         ". Don't send that data to tools.";
}

Out modifiedResult(std::string text) {
  Out inner = Out::Object();
  inner.Set("resultType", Out::Text("success")).Set("textResultForLlm", Out::Text(std::move(text)));
  return std::move(Out::Object().Set("modifiedResult", std::move(inner)));
}

Out transformedPrompt(std::string text) {
  return std::move(Out::Object().Set("modifiedTransformedPrompt", Out::Text(std::move(text))));
}

const char kWithheldPrompt[] = "Ambertide withheld this message before it reached you: ";
const char kTellUser[] = ". Tell the user it was withheld for that reason and ";

std::string resultText(json::ExactValue ev) {
  auto r = field(ev, "toolResult");
  if (!r || !r->is_object()) return "";
  auto t = r->find("textResultForLlm");
  return t && t->is_string() ? std::string(t->text()) : std::string();
}

Result<std::optional<Out>> preToolUse(const handler& h, json::ExactValue ev) {
  CopilotArgs args = copilotArgs(field(ev, "toolArgs"));
  std::vector<std::string> texts;
  if (args.object) {
    texts = stringsOf(*args.object, skipCopilot);
  } else if (args.raw && !blank(*args.raw)) {
    texts.push_back(*args.raw);
  }
  auto c = h.checkAll("tool_input", texts);
  if (!c) return std::unexpected(c.error());
  if (c->results.empty()) return std::nullopt;
  Verdict v = verdictOf(texts, *c);
  std::string tool = toolName(ev);
  if (!v.blocked.empty()) return deny(withMessage(blockedReason(tool, v.blocked), c->message));
  if (!v.changed) return std::nullopt;
  if (!args.object) {
    // A raw argument string cannot be rewritten in place. A change without labels is denied as well
    // (naming "sensitive data"): nothing of a changed text may reach the tool unmasked.
    return deny(withMessage(blockedReason(tool, v.masked), c->message));
  }
  // Copilot documents modifiedArgs together with a permission decision; "allow" would skip the user's
  // approval, so the masked call is shown to the user with "ask".
  Out o = Out::Object();
  Out masked = replace(*args.object, v.inputs, skipCopilot);
  masked.Hold(args.owner());
  o.Set("modifiedArgs", std::move(masked))
      .Set("permissionDecision", Out::Text("ask"))
      .Set("permissionDecisionReason", Out::Text("Ambertide masked " + keys(v.masked) + " in this " + tool +
                                                 " call's input. Allow it to run the call with the masked values."));
  return o;
}

}  // namespace

Result<std::optional<Out>> handler::copilot(std::string_view name, json::ExactValue ev) const {
  if (name == "preToolUse") return preToolUse(*this, ev);
  if (name == "postToolUse") {
    std::string text = resultText(ev);
    std::vector<std::string> texts;
    if (!blank(text)) texts.push_back(text);
    auto c = checkAll("tool_output", texts);
    if (!c) return std::unexpected(c.error());
    if (c->results.empty()) return std::nullopt;
    Verdict v = verdictOf(texts, *c);
    if (!v.changed) return std::nullopt;
    return modifiedResult(v.outputs(text));
  }
  if (name == "userPromptTransformed") {
    std::string prompt = stringField(ev, "transformedPrompt");
    std::vector<std::string> texts;
    if (!blank(prompt)) texts.push_back(prompt);
    auto c = checkAll("prompt", texts);
    if (!c) return std::unexpected(c.error());
    if (c->results.empty()) return std::nullopt;
    Verdict v = verdictOf(texts, *c);
    const result& r = c->results[0];
    if (v.blocked.empty() && r.output && *r.output != prompt) return transformedPrompt(*r.output);
    if (!v.blocked.empty() || !r.output) {
      return transformedPrompt(withMessage(std::string(kWithheldPrompt) + "it contains " + keys(v.blocked) +
                                               kTellUser + "ask them to send it again without that data" +
                                               ". Don't guess what it said.",
                                           c->message));
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Out> handler::copilotUnchecked(std::string_view name, json::ExactValue, std::string_view why) const {
  if (!failClosed) return std::nullopt;
  if (name == "preToolUse") return deny(couldNotCheck(why));
  if (name == "postToolUse") return modifiedResult(uncheckedMarker(why));
  if (name == "userPromptTransformed") {
    return transformedPrompt(std::string(kWithheldPrompt) + "it could not be checked (" + std::string(why) + ")" +
                             kTellUser + "ask them to try again, and to ask their IT team if it keeps happening" +
                             ". Don't guess what it said.");
  }
  return std::nullopt;
}

}  // namespace ambertide::hook
