#include "codinghooks/installer.h"

#include <algorithm>
#include <random>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/sessions.h"

namespace ambertide::codinghooks {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnreadable = "unreadable";
constexpr std::string_view kTooLarge = "too_large";
constexpr std::string_view kWriteFailed = "write_failed";
constexpr std::string_view kAgentPathUnusable = "agent_path_unusable";

ToolResult Failed(std::string_view error) { return {"failed", false, std::string(error)}; }

std::string CommandName(std::string_view tool) {
  return tool == kClaudeCode ? "claude-code" : std::string(tool);
}

std::string RandomHex(size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    unsigned v = rd() & 0xffu;
    out += kHex[v >> 4];
    out += kHex[v & 0xf];
  }
  return out;
}

Shape ShapeOf(std::string_view tool) {
  if (tool == kClaudeCode || tool == kCodex) return Shape::kNested;
  if (tool == kCopilot) return Shape::kCopilot;
  return Shape::kCursor;
}

}  // namespace

const std::vector<std::string>& Tools() {
  static const std::vector<std::string> tools = {std::string(kClaudeCode), std::string(kCodex),
                                                 std::string(kCursor), std::string(kCopilot)};
  return tools;
}

bool Spec::Wants(std::string_view tool) const {
  if (Mode != "monitor" && Mode != "enforce") return false;
  return std::find(Tools.begin(), Tools.end(), tool) != Tools.end();
}

bool Spec::AnyWanted() const {
  return std::any_of(codinghooks::Tools().begin(), codinghooks::Tools().end(),
                     [&](const std::string& t) { return Wants(t); });
}

Locations LocationsFromEnv(const std::function<std::optional<std::string>(std::string_view)>& getenv) {
  auto dir = [&](std::string_view name) {
    auto v = getenv(name);
    if (!v || v->empty()) return fs::path();
    fs::path p(*v);
    return p.is_absolute() ? p : fs::path();
  };
  return {dir("CLAUDE_CONFIG_DIR"), dir("CODEX_HOME"), dir("COPILOT_HOME")};
}

fs::path File(const fs::path& home, std::string_view tool, const Locations& loc) {
  if (tool == kClaudeCode) return (loc.claude.empty() ? home / ".claude" : loc.claude) / "settings.json";
  if (tool == kCodex) return (loc.codex.empty() ? home / ".codex" : loc.codex) / "hooks.json";
  if (tool == kCopilot)
    return (loc.copilot.empty() ? home / ".copilot" : loc.copilot) / "hooks" / "ambertide.json";
  return home / ".cursor" / "hooks.json";
}

std::string Command(const Spec& spec, std::string_view tool) {
  std::string path = spec.Agent;
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.empty() || path.find_first_of("\"$`\\\n\r%!") != std::string::npos) return "";
  return "\"" + path + "\" hook --agent " + CommandName(tool) + " --fail " +
         (spec.failsClosed() ? "closed" : "open") + " " + std::string(kMarker);
}

std::string CopilotCommand(const Spec& spec, std::string_view event) {
  std::string cmd = Command(spec, kCopilot);
  if (cmd.empty()) return cmd;
  size_t at = cmd.find(" --fail ");
  cmd.replace(at, 8, " --event " + std::string(event) + " --fail ");
  return "& " + cmd;
}

const std::vector<Event>& Events(std::string_view tool) {
  // Claude Code's shell tool is "PowerShell" on Windows where it is enabled ("Bash" exists only with Git
  // Bash), so every matcher that lists Bash lists PowerShell too.
  static const std::vector<Event> claude = {
      {"UserPromptSubmit", ""},
      {"PreToolUse", "^(Bash|PowerShell|WebFetch|WebSearch|Write|Edit|MultiEdit|NotebookEdit|mcp__.*)$"},
      {"PostToolUse", "^(Bash|PowerShell|Read|Grep|WebFetch|WebSearch|mcp__.*)$"},
  };
  static const std::vector<Event> codex = {
      {"UserPromptSubmit", ""},
      {"PreToolUse", "^(Bash|apply_patch|mcp__.*)$"},
      {"PostToolUse", "^(Bash|mcp__.*)$"},
  };
  static const std::vector<Event> cursor = {
      {"beforeSubmitPrompt", ""},
      {"preToolUse", "^(Shell|Write|Task|MCP:.*)$"},
      {"postToolUse", "^(Shell|MCP:.*)$"},
      {"beforeReadFile", ""},
  };
  static const std::vector<Event> copilot = {
      {"userPromptTransformed", ""},
      {"preToolUse", ""},
      {"postToolUse", ""},
  };
  if (tool == kClaudeCode) return claude;
  if (tool == kCodex) return codex;
  if (tool == kCopilot) return copilot;
  return cursor;
}

std::vector<Node> WantedEntries(const Spec& spec, std::string_view tool) {
  std::vector<Node> out;
  std::string cmd = Command(spec, tool);
  if (cmd.empty()) return out;
  const std::string fail = spec.failsClosed() ? "closed" : "open";
  for (const auto& ev : Events(tool)) {
    Node entry = Node::Object();
    if (tool == kClaudeCode) {
      // The exec form runs the agent without a shell: Claude Code runs shell-form commands under Git Bash,
      // or under PowerShell where Git Bash is missing, and a quoted path followed by arguments does not run
      // under PowerShell. The marker stays in "args".
      Node args = Node::Array();
      for (std::string a : {std::string("hook"), std::string("--agent"), CommandName(tool),
                            std::string("--fail"), fail, std::string(kMarker)}) {
        args.Append(Node::String(std::move(a)));
      }
      Node hook = Node::Object()
                      .With("type", Node::String("command"))
                      .With("command", Node::String(spec.Agent))
                      .With("args", std::move(args))
                      .With("timeout", Node::Number(std::to_string(kHookTimeout)));
      if (!ev.matcher.empty()) entry.With("matcher", Node::String(ev.matcher));
      Node hooks = Node::Array();
      hooks.Append(std::move(hook));
      entry.With("hooks", std::move(hooks));
    } else if (tool == kCodex) {
      Node hook = Node::Object()
                      .With("type", Node::String("command"))
                      .With("command", Node::String(cmd))
                      .With("timeout", Node::Number(std::to_string(kHookTimeout)));
      if (!ev.matcher.empty()) entry.With("matcher", Node::String(ev.matcher));
      Node hooks = Node::Array();
      hooks.Append(std::move(hook));
      entry.With("hooks", std::move(hooks));
    } else if (tool == kCopilot) {
      entry.With("type", Node::String("command"))
          .With("powershell", Node::String(CopilotCommand(spec, ev.name)))
          .With("timeoutSec", Node::Number(std::to_string(kHookTimeout)));
    } else {
      entry.With("command", Node::String(cmd));
      if (!ev.matcher.empty()) entry.With("matcher", Node::String(ev.matcher));
      entry.With("timeout", Node::Number(std::to_string(kHookTimeout)))
          .With("failClosed", Node::Bool(spec.failsClosed()));
    }
    out.push_back(std::move(entry));
  }
  return out;
}

Results Apply(const fs::path& home, const Spec& spec, const Locations& loc) {
  Results out;
  for (const auto& tool : Tools()) out[tool] = applyTool(home, tool, spec, loc);
  return out;
}

ToolResult applyTool(const fs::path& home, std::string_view tool, const Spec& spec, const Locations& loc) {
  bool installing = spec.Wants(tool);
  FileMerge merge;
  merge.shape = ShapeOf(tool);
  for (const auto& ev : Events(tool)) merge.events.push_back(ev.name);
  merge.delete_when_empty = tool == kCopilot;
  if (installing) {
    if (Command(spec, tool).empty()) return Failed(kAgentPathUnusable);
    merge.wanted = WantedEntries(spec, tool);
  }
  return applyFile(File(home, tool, loc), installing, merge);
}

ToolResult applyFile(const fs::path& path, bool installing, const FileMerge& merge) {
  std::error_code ec;
  fs::path target = path;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    target = fs::canonical(path, ec);
    if (ec) return Failed(kUnreadable);
  }
  fs::file_status st = fs::status(target, ec);
  bool exists = fs::exists(st);
  if (ec && !exists && ec != std::errc::no_such_file_or_directory) return Failed(kUnreadable);
  std::string original;
  if (exists) {
    if (!fs::is_regular_file(st)) return Failed(kUnreadable);
    // A file of someone else's (reached through a link, or put into the user's folder) is never replaced.
    auto owned = platform::OwnedByCurrentUser(target);
    if (!owned || !*owned) return Failed(kUnreadable);
    auto size = fs::file_size(target, ec);
    if (ec) return Failed(kUnreadable);
    if (size > kMaxSettingsSize) return Failed(kTooLarge);
    auto text = platform::ReadFile(target);
    if (!text) return Failed(kUnreadable);
    if (text->size() > kMaxSettingsSize) return Failed(kTooLarge);
    original = std::move(*text);
  } else if (!installing) {
    return {"absent", false, ""};
  }

  Document doc;
  if (exists) {
    auto read = Read(original);
    if (!read || !read->root.is_object()) return Failed(kUnreadable);
    doc = std::move(*read);
  } else {
    doc.root = Node::Object();
  }
  if (!Merge(doc.root, merge.shape, merge.events, merge.wanted, installing)) return Failed(kUnreadable);

  if (merge.delete_when_empty && !installing && exists) {
    bool only_version = std::all_of(doc.root.keys.begin(), doc.root.keys.end(),
                                    [](const std::string& k) { return k == "version"; });
    if (only_version) {
      if (!fs::remove(target, ec) || ec) return Failed(kWriteFailed);
      return {"removed", true, ""};
    }
  }

  std::string encoded = exists ? Render(doc) : Encode(doc.root);
  bool written = false;
  if (!exists || encoded != original) {
    if (!writeAtomic(target, encoded, !exists)) return Failed(kWriteFailed);
    written = true;
  }
  if (installing) return {"installed", written, ""};
  return written ? ToolResult{"removed", true, ""} : ToolResult{"absent", false, ""};
}

Status writeAtomic(const fs::path& path, std::string_view data, bool created) {
  std::error_code ec;
  fs::path dir = path.parent_path();
  unsigned mode = 0600;
  if (created) {
    // Each missing folder, from the top down, only for the user.
    std::vector<fs::path> missing;
    for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (!fs::create_directory(*it, ec) && ec) return Fail("mkdir " + it->string() + ": " + ec.message());
      fs::permissions(*it, fs::perms::owner_all, ec);
    }
  } else {
    fs::file_status st = fs::status(path, ec);
    if (!ec) mode = static_cast<unsigned>(st.permissions() & fs::perms::mask);
  }
  fs::path tmp = dir / ("." + path.filename().string() + ".ambertide-" + RandomHex(6));
  return platform::WriteFileVia(path, tmp, data, mode);
}

}  // namespace ambertide::codinghooks
