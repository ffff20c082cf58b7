#include "agent/subcommands.h"

#include <iostream>

#include "agent/entry.h"
#include "agent/machine_roots.h"
#include "base/flags.h"
#include "base/version.h"
#include "catrust/catrust.h"
#include "enroll/command.h"
#include "net/io.h"
#include "net/pool_http_client.h"
#include "platform/cert_store.h"
#include "platform/registry.h"
#include "sysproxy/wininet.h"

namespace ambertide::agent {

int runMaintenance(std::string_view name, std::span<const std::string> args) {
  std::string dir;
  FlagSet fs{std::string(name)};
  fs.String("dir", &dir, defaultDir().string(), "the agent's directory");
  (void)fs.Parse(args);  // the parser printed its message; go on with what it parsed

  Status st = Fail("unknown maintenance command");
  std::filesystem::path ca = std::filesystem::path(dir) / "org-ca.pem";
  if (name == "trust-ca") {
    st = catrust::Install(ca);
  } else if (name == "untrust-ca") {
    st = catrust::Remove(ca);
    if (!st && Is(st.error(), catrust::kErrRemovalNeedsApproval)) {
      std::cout << name << ": " << st.error().text() << "\n";
      return 0;
    }
  } else if (name == "restore-proxy") {
    auto reg = platform::OpenRegistry();
    st = sysproxy::RestoreFromState(dir, *reg);
  }
  if (!st) {
    std::cerr << name << ": " << st.error().text() << "\n";
    return 1;
  }
  std::cout << name << ": done\n";
  return 0;
}

int EnrollCommand(std::span<const std::string> args) {
  // The platform may be reached over TLS with a root that only the machine's store holds; a store that
  // cannot be read leaves the system's roots, and enrollment reports what that TLS check says.
  (void)LoadMachineRoots(*platform::OpenCertStore());
  net::IoPool pool(1);
  net::PoolHttpClient http(pool.executor(), nullptr, "ambertide-agent/" + std::string(kVersion));
  enroll::CommandDeps deps;
  deps.http = &http;
  deps.default_dir = defaultDir();
  enroll::CommandOutput out = enroll::runEnroll(args, deps);
  std::cout << out.out << std::flush;
  std::cerr << out.err << std::flush;
  return out.exit_code;
}

int RestoreProxyCommand(std::span<const std::string> args) { return runMaintenance("restore-proxy", args); }
int TrustCACommand(std::span<const std::string> args) { return runMaintenance("trust-ca", args); }
int UntrustCACommand(std::span<const std::string> args) { return runMaintenance("untrust-ca", args); }

}  // namespace ambertide::agent
