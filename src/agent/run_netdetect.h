// The run loop's network detectors: the trusted-network detector (only with a policy syncer), the
// captive-portal detector and the cached list of coexisting network clients, with their hooks in the
// steering proxy (direct dials on a trusted network, the captive-portal pause of the closed fail mode) and
// what the status shows of them.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/backend.h"
#include "agent/task_group.h"
#include "base/ctx.h"
#include "base/logger.h"
#include "net/io.h"
#include "netdetect/captive.h"
#include "netdetect/coexist.h"
#include "netdetect/trusted.h"
#include "platform/registry.h"

namespace ambertide::policy {
class Syncer;
}
namespace ambertide::proxy {
class Server;
}

namespace ambertide::agent {

class NetDetect {
 public:
  struct Deps {
    std::filesystem::path dir;  // the agent directory, with "org-ca.pem"
    std::shared_ptr<proxy::Server> proxy;
    policy::Syncer* syncer = nullptr;  // none: no trusted-network detector
    const platform::Registry* registry = nullptr;
    net::Executor ex;
    Logger log;
  };

  // Builds the detectors and installs the proxy's Trusted, OnDirectFail and FailOpenNow.
  explicit NetDetect(Deps deps);

  // The trusted-network and captive-portal detector tasks, until tasks ends.
  void Start(const Ctx& tasks, TaskGroup& workers);

  // Gives the backend what the status shows of the detectors.
  void Fill(AgentBackendDeps& deps);

  // What the status shows.
  NetworkInputs Network() const;
  PortalView Portal() const;
  std::vector<std::string> Others();

  // The end of the captive-portal pause; zero when none.
  SystemTime PausedUntil() const;

 private:
  Status ProbeTrusted(const Ctx& ctx) const;
  bool HasCA() const;
  Result<netdetect::ProbeAnswer> ProbeCaptive(const Ctx& ctx, const std::string& url) const;

  Deps d_;
  std::shared_ptr<net::HttpClient> http_;
  std::unique_ptr<netdetect::TrustedDetector> trusted_;
  std::unique_ptr<netdetect::CaptiveDetector> captive_;
  std::unique_ptr<netdetect::ClientCache> others_;
  Ctx tasks_ = Ctx::Background();
};

}  // namespace ambertide::agent
