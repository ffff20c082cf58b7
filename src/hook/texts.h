// The text functions of the hook command: which texts of an event are checked, how the event is rebuilt
// with the checked texts replaced, the added lines of a patch and their masking, the shapes that Copilot
// arguments and Cursor tool outputs come in, and the label lists and sentences shown to users.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/exact_json.h"
#include "hook/answer.h"

namespace ambertide::hook {

inline constexpr std::array<std::string_view, 5> kSkipClaudeCodex = {"file_path", "notebook_path", "path",
                                                                      "old_string", "cell_id"};
inline constexpr std::array<std::string_view, 8> kSkipCursor = {
    "file_path", "notebook_path", "path", "old_string", "cell_id", "working_directory", "cwd", "target_file"};
inline constexpr std::array<std::string_view, 11> kSkipCopilot = {
    "file_path", "notebook_path", "path",    "old_string", "old_str",   "cell_id",
    "cwd",       "sessionId",     "shellId", "mode",       "view_range"};

inline const KeySet skipClaudeCodex{kSkipClaudeCodex};
inline const KeySet skipCursor{kSkipCursor};
inline const KeySet skipCopilot{kSkipCopilot};

// The distinct non-blank strings of value, depth first, objects in key byte order; values under a key of
// skip are not entered (array elements carry the array's key).
std::vector<std::string> stringsOf(json::ExactValue value, KeySet skip);
// value rebuilt with every non-blank string outside the skipped keys passed through swap.
Out replace(json::ExactValue value, Swap swap, KeySet skip);

// The distinct non-blank added lines ("+" and the rest) of a patch, CR LF read as LF.
std::vector<std::string> patchAddedLines(std::string_view patch);
// The patch with the rest of each added line passed through swap; line ends and other lines unchanged.
std::string maskPatch(std::string_view patch, const Swap& swap);

// A JSON object that came as a string, with the document that holds it.
struct ParsedObject {
  std::shared_ptr<const json::ExactDoc> doc;
  json::ExactValue value() const { return doc->root(); }
};
// s as one JSON object: the first value must be an object (not null), and after it only white space, or
// a closing ] or }, may come.
std::optional<ParsedObject> parseObject(std::string_view s);

// Copilot's tool arguments: an object (of the event or parsed from a string), or a raw string, or neither.
struct CopilotArgs {
  std::optional<ParsedObject> parsed;      // the string held an object
  std::optional<json::ExactValue> object;  // the object, wherever it lives
  std::optional<std::string> raw;          // a string that is not an object
  std::shared_ptr<const json::ExactDoc> owner() const { return parsed ? parsed->doc : nullptr; }
};
CopilotArgs copilotArgs(std::optional<json::ExactValue> toolArgs);

// Cursor's tool output as an object: an object as it is, a string holding one object, any other string as
// {"content":[{"type":"text","text":...}]}, anything else {}.
struct McpOutput {
  std::optional<ParsedObject> parsed;
  std::optional<json::ExactValue> object;
  bool wrapped = false;  // made from plain text: its "type" is ours, not the tool's
  json::ExactValue value() const { return parsed ? parsed->value() : *object; }
  // The document to hold on to when the value is rewritten (null when it is the event's).
  std::shared_ptr<const json::ExactDoc> owner() const { return parsed ? parsed->doc : nullptr; }
};
McpOutput mcpOutput(std::optional<json::ExactValue> toolOutput);
// {"content":[{"type":"text","text":text}]}
McpOutput mcpTextOutput(std::string_view text);

// A string as it is; anything else as compact JSON.
std::string asText(const Out& value);

// The labels sorted in byte order, without repeats, joined with ", "; "sensitive data" when there are none.
std::string keys(std::vector<std::string> labels);
std::string promptBlocked(const std::vector<std::string>& labels);

}  // namespace ambertide::hook
