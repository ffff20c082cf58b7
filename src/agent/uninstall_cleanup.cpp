#include "agent/uninstall_cleanup.h"

#include <iostream>

#include "agent/coding_hooks.h"
#include "agent/entry.h"
#include "base/flags.h"
#include "base/strings.h"
#include "carotate/rotator.h"
#include "catrust/catrust.h"
#include "devenv/machine_env.h"
#include "enroll/enroll.h"
#include "platform/registry.h"
#include "sysproxy/wininet.h"
#include "update/files.h"

namespace ambertide::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAgentDirName = "ambertide";

// The path without trailing separators, so that "…/Ambertide/" names the same last element.
// Trailing separators (of either kind on Windows) name the same directory.
fs::path Trimmed(const fs::path& dir) {
  fs::path p = dir;
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return p;
}

// The files the updater keeps beside the executable; errors are ignored (the installer removes the
// installation directory anyway).
void RemoveUpdateFiles(const fs::path& agent) {
  update::Paths p(agent);
  std::error_code ec;
  for (const fs::path& f : {p.staged, p.prev, p.failed, p.pending, p.failed_list}) fs::remove(f, ec);
  for (const auto& e : fs::directory_iterator(p.binary.parent_path(), ec)) {
    if (p.IsPrevOld(e.path().filename().string())) fs::remove(e.path(), ec);
  }
}

}  // namespace

CleanupOps MachineCleanupOps() {
  return CleanupOps{
      .restore_proxy =
          [](const fs::path& dir) {
            auto reg = platform::OpenRegistry();
            return sysproxy::RestoreFromState(dir, *reg);
          },
      .trusted = [](const fs::path& pem) { return catrust::Trusted(pem); },
      .untrust = [](const fs::path& pem) { return catrust::Remove(pem); },
      .remove_env =
          [](const fs::path& dir) {
            auto reg = platform::OpenRegistry();
            return devenv::RemoveMachineEnv(dir, *reg);
          },
      .executable = agentExecutable,
      .remove_hooks = removeCodingHooks,
  };
}

Status CheckAgentDir(const fs::path& dir) {
  fs::path d = Trimmed(dir);
  if (ToLowerAscii(d.filename().string()) != kAgentDirName) return Fail("not the agent's directory");
  std::error_code ec;
  fs::file_status st = fs::symlink_status(d, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Fail(ec.message());
  // A link named like the agent's directory would lead the removal somewhere else.
  if (fs::is_symlink(st)) return Fail("a symbolic link");
  if (fs::exists(st) && !fs::is_directory(st)) return Fail("not a directory");
  return Ok();
}

int uninstallCleanup(const fs::path& dir_in, const CleanupOps& ops, std::ostream& out, std::ostream& err) {
  fs::path dir = Trimmed(dir_in);
  if (!CheckAgentDir(dir)) {
    err << "uninstall-cleanup: refusing to remove " << dir_in.string() << "\n";
    return kCleanupRefused;
  }
  bool failed = false;
  auto report = [&](std::string_view label, const Status& st) {
    if (st) return;
    err << "uninstall-cleanup: " << label << ": " << st.error().text() << "\n";
    failed = true;
  };
  std::error_code ec;

  if (fs::exists(dir / sysproxy::kStateFile, ec)) report("restore-proxy", ops.restore_proxy(dir));

  fs::path ca = dir / enroll::kOrgCAFile;
  if (fs::exists(ca, ec)) {
    auto trusted = ops.trusted(ca);
    if (!trusted) {
      report("untrust-ca", std::unexpected(trusted.error()));
    } else if (*trusted) {
      report("untrust-ca", ops.untrust(ca));
    }
  }
  report("untrust-ca", carotate::RemoveAll(dir, ops.trusted, ops.untrust));

  report("developer-tools-env", ops.remove_env(dir));

  if (auto agent = ops.executable()) {
    report("coding-hooks", ops.remove_hooks(dir, *agent));
    RemoveUpdateFiles(*agent);
  }

  // remove_all deletes symbolic links inside the directory, never what they point to.
  fs::remove_all(dir, ec);
  if (ec) report("remove " + dir_in.string(), Fail(ec.message()));

  if (failed) return 1;
  out << "uninstall-cleanup: done\n";
  return 0;
}

int UninstallCleanupCommand(std::span<const std::string> args) {
  std::string dir;
  FlagSet flags{"uninstall-cleanup"};
  flags.String("dir", &dir, defaultDir().string(), "the agent's directory");
  (void)flags.Parse(args);  // the parser printed its message; go on with what it parsed
  return uninstallCleanup(dir, MachineCleanupOps(), std::cout, std::cerr);
}

}  // namespace ambertide::agent
