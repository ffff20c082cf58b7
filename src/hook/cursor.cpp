// Cursor: tool inputs, MCP and shell tool outputs, file reads and prompts.
#include "hook/handler.h"
#include "hook/texts.h"

namespace ambertide::hook {

namespace {

std::string toolName(json::ExactValue ev) {
  std::string name = stringField(ev, "tool_name");
  return name.empty() ? "tool" : name;
}

Out permission(std::string_view decision) {
  return std::move(Out::Object().Set("permission", Out::Text(std::string(decision))));
}

Out denyWith(std::string user_message) {
  Out o = permission("deny");
  o.Set("user_message", Out::Text(std::move(user_message)));
  return o;
}

Out proceed(bool go) { return std::move(Out::Object().Set("continue", Out::Bool(go))); }

bool isMcp(std::string_view tool) { return tool.starts_with("MCP:"); }

// A single text of the event (content, prompt) when it is not blank.
std::vector<std::string> single(json::ExactValue ev, std::string_view key) {
  std::string s = stringField(ev, key);
  if (blank(s)) return {};
  return {std::move(s)};
}

}  // namespace

Result<Out> handler::cursorShellOutput(json::ExactValue ev) const {
  McpOutput output = mcpOutput(field(ev, "tool_output"));
  std::vector<std::string> texts = stringsOf(output.value(), {});
  auto c = checkAll("tool_output", texts);
  if (!c) return std::unexpected(c.error());
  if (c->results.empty()) return Out::Object();
  Verdict v = verdictOf(texts, *c);
  if (!v.changed) return Out::Object();
  return std::move(Out::Object().Set(
      "additional_context",
      Out::Text("Ambertide found " + keys(v.all) +
                " in this command's output. Cursor doesn't let Ambertide mask command output, so treat those "
                "values as confidential: don't repeat them, and don't put them in files, other commands or "
                "messages.")));
}

Result<std::optional<Out>> handler::cursor(std::string_view name, json::ExactValue ev) const {
  if (name == "preToolUse") {
    auto input = field(ev, "tool_input");
    std::vector<std::string> texts = input ? stringsOf(*input, skipCursor) : std::vector<std::string>();
    auto c = checkAll("tool_input", texts);
    if (!c) return std::unexpected(c.error());
    if (c->results.empty()) return permission("allow");
    Verdict v = verdictOf(texts, *c);
    if (!v.blocked.empty()) {
      std::string line = "Ambertide blocked this " + toolName(ev) + " call: its input contains " +
                         keys(v.blocked) + ".";
      Out o = denyWith(withMessage(line, c->message));
      o.Set("agent_message", Out::Text(line + " Don't send that data to tools."));
      return o;
    }
    Out o = permission("allow");
    if (v.changed) o.Set("updated_input", replace(*input, v.inputs, skipCursor));
    return o;
  }
  if (name == "postToolUse") {
    std::string tool = stringField(ev, "tool_name");
    if (tool == "Shell") {
      auto out = cursorShellOutput(ev);
      if (!out) return std::unexpected(out.error());
      return std::move(*out);
    }
    if (!isMcp(tool)) return Out::Object();
    McpOutput output = mcpOutput(field(ev, "tool_output"));
    std::vector<std::string> texts = stringsOf(output.value(), {});
    auto c = checkAll("tool_output", texts);
    if (!c) return std::unexpected(c.error());
    if (c->results.empty()) return Out::Object();
    Verdict v = verdictOf(texts, *c);
    if (!v.changed) return Out::Object();
    Out masked = replace(output.value(), v.outputs, {});
    masked.Hold(output.owner());
    return std::move(Out::Object().Set("updated_mcp_tool_output", std::move(masked)));
  }
  if (name == "beforeReadFile") {
    std::vector<std::string> texts = single(ev, "content");
    auto c = checkAll("file_read", texts);
    if (!c) return std::unexpected(c.error());
    if (c->results.empty()) return permission("allow");
    Verdict v = verdictOf(texts, *c);
    if (v.all.empty() && !v.changed) return permission("allow");
    return denyWith(withMessage("Ambertide kept this file from the agent: it contains " + keys(v.all) + ".",
                                c->message));
  }
  if (name == "beforeSubmitPrompt") {
    std::vector<std::string> texts = single(ev, "prompt");
    auto c = checkAll("prompt", texts);
    if (!c) return std::unexpected(c.error());
    if (c->results.empty()) return proceed(true);
    Verdict v = verdictOf(texts, *c);
    if (v.all.empty() && !v.changed) return proceed(true);
    Out o = proceed(false);
    o.Set("user_message", Out::Text(withMessage(promptBlocked(v.all), c->message)));
    return o;
  }
  return std::nullopt;
}

std::optional<Out> handler::cursorUnchecked(std::string_view name, json::ExactValue ev, std::string_view why) const {
  if (name == "preToolUse" || name == "beforeReadFile") {
    return failClosed ? denyWith(couldNotCheck(why)) : permission("allow");
  }
  if (name == "beforeSubmitPrompt") {
    if (!failClosed) return proceed(true);
    Out o = proceed(false);
    o.Set("user_message", Out::Text(couldNotCheck(why)));
    return o;
  }
  if (name == "postToolUse") {
    if (!failClosed || !isMcp(stringField(ev, "tool_name"))) return Out::Object();
    McpOutput output = mcpOutput(field(ev, "tool_output"));
    std::string marker = uncheckedMarker(why);
    // Text that came plain is withheld as text: the content type of its wrapper is not the tool's data, and
    // a wrapper whose type is the marker would not be MCP content at all.
    Swap swap = [marker](std::string_view) { return marker; };
    if (output.wrapped) {
      output = mcpTextOutput(marker);
      swap = nullptr;
    }
    Out withheld = replace(output.value(), swap, {});
    withheld.Hold(output.owner());
    return std::move(Out::Object().Set("updated_mcp_tool_output", std::move(withheld)));
  }
  return std::nullopt;
}

}  // namespace ambertide::hook
