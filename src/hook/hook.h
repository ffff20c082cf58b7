// The hook command, `ambertide-agent hook`: a coding assistant starts it for each hook event with the event
// as JSON on standard input; it asks the agent about the event's texts over the local API and prints the
// assistant's answer (at most one JSON object and a line feed) on standard output.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

#include "hook/handler.h"

namespace ambertide::hook {

// The most of an event that is read.
inline constexpr size_t kMaxEventBytes = 16 << 20;

inline constexpr std::string_view kUsage =
    "usage: ambertide-agent hook --agent claude-code|codex|cursor|copilot [--event NAME] [--fail closed|open]";

// The local-API name of an --agent value; empty when the value is none of the four.
std::string_view agentName(std::string_view flag_value);

// Parses the flags, reads the event and writes the answer. Returns 0, or 2 for a bad command line and,
// when failing closed, for an unreadable event.
int Main(std::span<const std::string> args, std::istream& in, std::ostream& out, std::ostream& err, CallFn call);

// The process's hook command: Main over the standard streams, asking the agent on the local API pipe
// (AMBERTIDE_AGENT_PIPE when set, else \\.\pipe\ambertide-agent).
int runHook(std::span<const std::string> args);

}  // namespace ambertide::hook
