// The coding-hooks installer's work for one user: which settings file each coding assistant reads, the
// command line and entries that make it run the agent's hook command, and writing or removing exactly
// those entries in the user's files (Claude Code, Codex, Cursor, Copilot) while everything else in them
// stays as the user left it. Runs as the user (in the coding-hooks-apply child).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "codinghooks/json_doc.h"
#include "codinghooks/merge.h"

namespace ambertide::codinghooks {

inline constexpr std::string_view kClaudeCode = "claude_code";
inline constexpr std::string_view kCodex = "codex";
inline constexpr std::string_view kCursor = "cursor";
inline constexpr std::string_view kCopilot = "copilot";
// The tools in the order in which they are always processed.
const std::vector<std::string>& Tools();

inline constexpr size_t kMaxSettingsSize = 4194304;  // 4 MiB
inline constexpr int kHookTimeout = 30;

// What the policy asks for.
struct Spec {
  std::string Mode = "off";  // off, monitor, enforce
  std::vector<std::string> Tools;
  std::string Agent;  // full path of the agent executable that the hooks run
  bool FailClosed = false;

  bool Wants(std::string_view tool) const;
  bool AnyWanted() const;
  // The hooks stop the action when they cannot check: only when enforcing.
  bool failsClosed() const { return Mode == "enforce" && FailClosed; }
};

// Outcome for one tool and one user.
struct ToolResult {
  std::string State;  // installed, removed, absent, failed
  bool Changed = false;
  std::string Error;  // for failed: unreadable, too_large, write_failed, agent_path_unusable

  bool operator==(const ToolResult&) const = default;
};
using Results = std::map<std::string, ToolResult>;

// Where a user's environment moved an assistant's settings folder (CLAUDE_CONFIG_DIR, CODEX_HOME,
// COPILOT_HOME); empty: the default under the profile directory.
struct Locations {
  std::filesystem::path claude;
  std::filesystem::path codex;
  std::filesystem::path copilot;
};
// Only absolute folders count; anything else leaves the default.
Locations LocationsFromEnv(const std::function<std::optional<std::string>(std::string_view)>& getenv);

// The settings file of a tool (an unknown tool gives the Cursor file).
std::filesystem::path File(const std::filesystem::path& home, std::string_view tool,
                           const Locations& loc = {});

// The hook command line for a tool; empty when the agent path cannot be put on a command line safely.
std::string Command(const Spec& spec, std::string_view tool);
// Copilot's per-event command line (a PowerShell command); empty like Command.
std::string CopilotCommand(const Spec& spec, std::string_view event);

struct Event {
  std::string name;
  std::string matcher;  // empty: none
};
const std::vector<Event>& Events(std::string_view tool);

// The entries the agent wants in a tool's file, one per event.
std::vector<Node> WantedEntries(const Spec& spec, std::string_view tool);

// Applies the hook settings to all four tools' files under home.
Results Apply(const std::filesystem::path& home, const Spec& spec, const Locations& loc = {});
ToolResult applyTool(const std::filesystem::path& home, std::string_view tool, const Spec& spec,
                     const Locations& loc = {});

struct FileMerge {
  Shape shape = Shape::kNested;
  std::vector<std::string> events;
  std::vector<Node> wanted;  // empty when not installing
  bool delete_when_empty = false;
};
ToolResult applyFile(const std::filesystem::path& path, bool installing, const FileMerge& merge);

// Replaces the file through a create-exclusive temporary file ".<name>.ambertide-<12 hex digits>" in the
// same folder. A new file (created) gets its missing folders (0700) and mode 0600; an existing one keeps
// its permission bits.
Status writeAtomic(const std::filesystem::path& path, std::string_view data, bool created);

}  // namespace ambertide::codinghooks
