#include "agent/entry.h"

#include <iostream>

#include "agent/coding_hooks.h"
#include "agent/run_agent.h"
#include "agent/service_host.h"
#include "agent/service_install.h"
#include "agent/subcommands.h"
#include "agent/uninstall_cleanup.h"
#include "base/json_read.h"
#include "config/config.h"
#include "hook/hook.h"
#include "platform/atomic_file.h"
#include "platform/env.h"
#include "platform/host.h"
#include "platform/signals.h"

namespace ambertide::agent {

namespace {

int NotInThisBuild(std::string_view name) {
  std::cerr << "ambertide-agent: the \"" << name << "\" subcommand is not available in this build\n";
  return 1;
}

// Splits a flag argument into its name (leading dashes removed) and its "=" value, if any.
struct FlagArg {
  std::string_view name;
  std::optional<std::string_view> value;
};
FlagArg SplitFlagArg(std::string_view arg) {
  size_t start = arg.find_first_not_of('-');
  std::string_view body = start == std::string_view::npos ? std::string_view() : arg.substr(start);
  size_t eq = body.find('=');
  if (eq == std::string_view::npos) return {body, std::nullopt};
  return {body.substr(0, eq), body.substr(eq + 1)};
}

}  // namespace

const std::vector<SubcommandEntry>& Subcommands() {
  static const std::vector<SubcommandEntry> table = {
      {"hook", hook::runHook},
      {"enroll", EnrollCommand},
      {"trust-ca", TrustCACommand},
      {"untrust-ca", UntrustCACommand},
      {"restore-proxy", RestoreProxyCommand},
      {"install-service", InstallServiceCommand},
      {"uninstall-service", UninstallServiceCommand},
      {"uninstall-cleanup", UninstallCleanupCommand},
      {"coding-hooks-apply", CodingHooksApplyCommand},
      {"coding-hooks-remove", runCodingHooksRemove},
  };
  return table;
}

int Main(std::span<const std::string> args) {
  if (!args.empty()) {
    for (const auto& sub : Subcommands()) {
      if (args[0] != sub.name) continue;
      if (!sub.run) return NotInThisBuild(sub.name);
      return sub.run(args.subspan(1));
    }
  }
  if (auto code = runAsService(args)) return *code;
  Ctx cancel = Ctx::Background();
  auto watch = platform::CancelOnInterrupt(cancel);
  int code = run(cancel, args);
  watch.reset();
  return code;
}

int run(const Ctx& cancel, std::span<const std::string> args) {
  if (wantsSupervisor(args)) return runSupervisor(cancel, args);
  return runAgent(cancel, args);
}

bool wantsSupervisor(std::span<const std::string> args) {
  if (platform::Getenv("AMBERTIDE_NO_SUPERVISOR") == "1") return false;
  bool wants = false;
  for (const auto& arg : args) {
    if (arg.empty() || arg[0] != '-') continue;
    auto [name, value] = SplitFlagArg(arg);
    if (name == "version" || name == "print-pac" || name == "supervised") {
      if (value != "false") return false;
    } else if (name == "system-proxy") {
      wants = value != "false";
    }
  }
  return wants;
}

std::string configPath(std::span<const std::string> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const auto& arg = args[i];
    if (arg.empty() || arg[0] != '-') continue;
    auto [name, value] = SplitFlagArg(arg);
    if (name != "config") continue;
    if (value) return std::string(*value);
    if (i + 1 < args.size()) return args[i + 1];
    break;
  }
  return (defaultDir() / "agent.json").string();
}

std::string publicListen(const std::filesystem::path& config_path) {
  std::string listen;
  if (auto text = platform::ReadFile(config_path)) {
    if (auto v = json::ParseFirst(*text)) {
      json::ObjectDecoder dec;
      dec.String("listen", &listen);
      if (!dec.Decode(*v, {.fold_case = true, .allow_unknown = true})) listen.clear();
    }
  }
  return listen.empty() ? std::string(config::kDefaultListen) : listen;
}

std::string StableExecutableName(std::string path) {
  for (std::string_view suffix : {".prev", ".new", ".failed"}) {
    if (path.ends_with(suffix)) path.resize(path.size() - suffix.size());
  }
  size_t pos = path.find(".prev-");
  if (pos != std::string::npos && pos > 0 && path.ends_with(".old")) path.resize(pos);
  return path;
}

Result<std::filesystem::path> agentExecutable() {
  auto exe = platform::ExecutablePath();
  if (!exe) return std::unexpected(exe.error());
  return std::filesystem::path(StableExecutableName(exe->string()));
}

std::filesystem::path defaultDir() {
  auto program_data = platform::Getenv("ProgramData");
  if (!program_data) return "Ambertide";
  return std::filesystem::path(*program_data) / "Ambertide";
}

}  // namespace ambertide::agent
