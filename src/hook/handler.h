// One run of the hook command: the assistant's event in, the assistant's answer out. The handler collects
// the texts an event would send to a tool or the model, asks the agent about them through an injected call
// (one hook_check), and turns the agent's results into the answer this assistant understands; when the
// agent cannot be asked, the variants for an unavailable check stop or pass the event as --fail says.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/exact_json.h"
#include "hook/answer.h"
#include "localapi/records.h"

namespace ambertide::hook {

// Asks the agent to check texts: one hook_check request with app, event (the kind of texts) and inputs.
// A refusal by the agent must come back as AgentRefused(code); an error after ctx's deadline counts as a
// time-out; any other error means the agent could not be reached.
using CallFn = std::function<Result<localapi::HookOut>(const Ctx& ctx, const localapi::HookIn& in)>;

// The agent answered ok false with this code (the local API client's CallError). Text: "agent refused: "
// + code.
Error AgentRefused(std::string code);
// The code of the AgentRefused error that err is or wraps; empty when it is none.
std::string AgentRefusedCode(const Error& err);

// The check could not be made. Text: "hook: unavailable: " + why.
Error unavailable(std::string why);
// The why of the unavailable error that err is or wraps; empty when it is none.
std::string unavailableWhy(const Error& err);

// One checked text as the agent let it pass.
struct result {
  std::optional<std::string> output;  // absent: the agent gave no text that may pass
  std::vector<std::string> masked;
  std::vector<std::string> blocked;
  // Whether text comes back other than it went.
  bool changed(std::string_view text) const { return !output || *output != text; }
};

struct checked {
  std::vector<result> results;  // empty: let everything pass unchanged
  std::string message;          // the organization's notice and policy link, or empty
};

class handler {
 public:
  std::string app;    // claude_code, codex, cursor or copilot
  std::string event;  // the --event value (Copilot's event name)
  CallFn call;
  bool failClosed = true;
  // The bound of the whole check.
  std::chrono::milliseconds timeout{25000};

  std::optional<Out> handle(json::ExactValue ev) const;

  Result<std::optional<Out>> claude(std::string_view name, json::ExactValue ev) const;
  Result<std::optional<Out>> codex(std::string_view name, json::ExactValue ev) const;
  Result<std::optional<Out>> copilot(std::string_view name, json::ExactValue ev) const;
  Result<std::optional<Out>> cursor(std::string_view name, json::ExactValue ev) const;
  // Cursor's postToolUse of its Shell tool: Cursor takes no rewritten command output, so the model is told.
  Result<Out> cursorShellOutput(json::ExactValue ev) const;

  std::optional<Out> claudeUnchecked(std::string_view name, json::ExactValue ev, std::string_view why) const;
  std::optional<Out> codexUnchecked(std::string_view name, json::ExactValue ev, std::string_view why) const;
  std::optional<Out> copilotUnchecked(std::string_view name, json::ExactValue ev, std::string_view why) const;
  std::optional<Out> cursorUnchecked(std::string_view name, json::ExactValue ev, std::string_view why) const;

  // Checks texts of one kind (prompt, tool_input, tool_output or file_read). No texts, or an answer in a
  // mode other than enforce, gives no results. Fails with unavailable: too_large, timeout,
  // agent_unreachable, bad_answer or the agent's refusal code.
  Result<checked> checkAll(std::string_view kind, const std::vector<std::string>& texts) const;
};

// What a set of results says about the texts they answer.
struct Verdict {
  std::vector<std::string> blocked;  // labels of all results
  std::vector<std::string> masked;
  std::vector<std::string> all;  // both
  bool changed = false;          // some text comes back other than it went
  Swap inputs;                   // a text's output, or the text itself when there is none
  Swap outputs;                  // a text's output, or the withheld marker when there is none
};
Verdict verdictOf(const std::vector<std::string>& texts, const checked& c);

// The texts of the answers.
std::string withheldMarker(const std::vector<std::string>& blocked);
std::string uncheckedMarker(std::string_view why);
std::string couldNotCheck(std::string_view why);
// text, and when message is not empty two line feeds and the message.
std::string withMessage(std::string text, const std::string& message);

// The member of an event when it is a string (else empty), or the value when present.
std::string stringField(json::ExactValue ev, std::string_view key);
std::optional<json::ExactValue> field(json::ExactValue ev, std::string_view key);

}  // namespace ambertide::hook
