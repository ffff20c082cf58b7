// "uninstall-cleanup": undoes every change the agent made to the machine, in a fixed order, and deletes the
// agent directory: the system proxy, the organization CA and the rotated CAs, the developer-tools
// environment, the coding-assistant hook entries, the staged update files beside the executable. Every
// step runs even after an earlier one failed. The directory must be the agent's: its last element is
// "Ambertide" (any case), and it is a real directory, not a symbolic link; deleting never follows links
// out of it.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>

#include "base/error.h"

namespace ambertide::agent {

inline constexpr int kCleanupRefused = 2;

// The machine operations of the cleanup; tests replace them.
struct CleanupOps {
  // Restores "proxy-state.json" of dir for the views "64" and "32"; no file: nothing to do.
  std::function<Status(const std::filesystem::path& dir)> restore_proxy;
  // Whether the machine trusts the certificate in the file, and the removal of that trust.
  std::function<Result<bool>(const std::filesystem::path& pem)> trusted;
  std::function<Status(const std::filesystem::path& pem)> untrust;
  // Puts back the machine environment recorded in dir's "devenv-state.json".
  std::function<Status(const std::filesystem::path& dir)> remove_env;
  // The stable agent executable; an error skips the hooks step without a message.
  std::function<Result<std::filesystem::path>()> executable;
  // Removes the hook entries that name agent from every user's coding-assistant settings.
  std::function<Status(const std::filesystem::path& dir, const std::filesystem::path& agent)> remove_hooks;
};

// The real machine.
CleanupOps MachineCleanupOps();

// Whether dir may be removed as the agent's directory; the refusal's reason otherwise.
Status CheckAgentDir(const std::filesystem::path& dir);

// Runs the cleanup; 0 when everything was undone, 1 when a step failed, 2 when dir was refused.
int uninstallCleanup(const std::filesystem::path& dir, const CleanupOps& ops, std::ostream& out,
                     std::ostream& err);

// The subcommand: flag set "uninstall-cleanup" with -dir.
int UninstallCleanupCommand(std::span<const std::string> args);

}  // namespace ambertide::agent
