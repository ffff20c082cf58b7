#include "agent/run_netdetect.h"

#include "base/version.h"
#include "enroll/enroll.h"
#include "net/pool_http_client.h"
#include "net/tls.h"
#include "netdetect/probes.h"
#include "platform/atomic_file.h"
#include "policy/syncer.h"
#include "proxy/server.h"

namespace ambertide::agent {

using namespace std::chrono_literals;

namespace {

constexpr auto kTrustedProbeLimit = 5s;
constexpr auto kCaptiveProbeLimit = 5s;
constexpr auto kReachableLimit = 3s;

// The organization CA pool from "org-ca.pem"; kErrNoOrgCA when it is missing or holds no certificate.
Result<std::shared_ptr<net::CertPool>> OrgCAPool(const std::filesystem::path& dir) {
  auto pem = platform::ReadFile(dir / enroll::kOrgCAFile);
  if (!pem) return Fail(netdetect::kErrNoOrgCA);
  auto pool = net::CertPool::FromPEM(*pem);
  if (!pool) return Fail(netdetect::kErrNoOrgCA);
  return *pool;
}

// Dials the target as steered connections are dialled and completes a TLS handshake that trusts only the
// organization CA. Parameters, not captures: they live in the coroutine frame.
net::asio::awaitable<Status> HandshakeWithOrgCA(std::shared_ptr<proxy::Server> proxy, Ctx ctx,
                                                netdetect::ProbeTarget target,
                                                std::shared_ptr<const net::CertPool> roots) {
  auto raw = co_await proxy->DialDirect(ctx, target.address);
  if (!raw) co_return Fail(raw.error().Wrap("trusted network"));
  net::TlsConfig cfg{
      .server_name = target.host, .min_version = net::TlsVersion::k12, .roots = std::move(roots)};
  auto tls = co_await net::TlsClient(ctx, std::move(*raw), std::move(cfg));
  if (!tls) co_return Fail(tls.error().Wrap("trusted network"));
  (*tls)->Close();
  co_return Ok();
}

}  // namespace

NetDetect::NetDetect(Deps deps) : d_(std::move(deps)) {
  // One connection per request and no redirects followed: what the detection page answers is the point.
  http_ = std::make_shared<net::PoolHttpClient>(d_.ex, nullptr, "ambertide-agent/" + std::string(kVersion));

  if (d_.syncer) {
    policy::Syncer* syncer = d_.syncer;
    trusted_ = std::make_unique<netdetect::TrustedDetector>(netdetect::TrustedDetector::Deps{
        .Networks = [syncer] { return syncer->TrustedNetworks(); },
        .Probe = [this](const Ctx& ctx) { return ProbeTrusted(ctx); },
        .HasCA = [this] { return HasCA(); },
        .Log = d_.log,
    });
    netdetect::TrustedDetector* detector = trusted_.get();
    d_.proxy->Trusted = [syncer, detector] {
      return !syncer->SteerOnTrustedNetworks() && detector->Trusted();
    };
    d_.proxy->OnDirectFail = [detector] { detector->Distrust(); };
  }

  std::string probe_url(netdetect::kDefaultCaptiveProbeURL);
  if (d_.registry) {
    auto managed = netdetect::ManagedCaptiveProbeURL(*d_.registry);
    if (!managed) {
      d_.log.Warn("captive_probe_url", {{"error", managed.error()}});
    } else if (*managed) {
      probe_url = **managed;
    }
  }
  std::weak_ptr<proxy::Server> weak_proxy = d_.proxy;
  captive_ = std::make_unique<netdetect::CaptiveDetector>(netdetect::CaptiveDetector::Deps{
      .Reachable =
          [this, weak_proxy] {
            auto p = weak_proxy.lock();
            return p && net::TryDialBlocking(tasks_, p->Config()->ProxyURL().HostPort(), kReachableLimit);
          },
      .ProbeURL = probe_url,
      .HTTP = [this](const Ctx& ctx, const std::string& url) { return ProbeCaptive(ctx, url); },
      .Log = d_.log,
  });
  d_.proxy->FailOpenNow = [this] { return std::chrono::system_clock::now() < PausedUntil(); };

  const platform::Registry* registry = d_.registry;
  others_ = std::make_unique<netdetect::ClientCache>(
      [registry] { return registry ? netdetect::Detect(*registry) : std::vector<netdetect::Client>{}; });
}

void NetDetect::Start(const Ctx& tasks, TaskGroup& workers) {
  tasks_ = tasks;
  if (trusted_) workers.Go([this, tasks] { trusted_->Run(tasks); });
  workers.Go([this, tasks] { captive_->Run(tasks); });
}

void NetDetect::Fill(AgentBackendDeps& deps) {
  deps.network = [this] { return Network(); };
  deps.portal = [this] { return Portal(); };
  deps.others = [this] { return Others(); };
}

bool NetDetect::HasCA() const { return OrgCAPool(d_.dir).has_value(); }

Status NetDetect::ProbeTrusted(const Ctx& ctx) const {
  auto roots = OrgCAPool(d_.dir);
  if (!roots) return Fail(roots.error());
  auto target = netdetect::TrustedProbeTarget(*d_.proxy->Config());
  if (!target) return Fail(target.error());
  Ctx bounded = Ctx::WithTimeout(ctx, kTrustedProbeLimit);
  return net::SpawnFuture(d_.ex, HandshakeWithOrgCA(d_.proxy, bounded, *target, *roots)).get();
}

Result<netdetect::ProbeAnswer> NetDetect::ProbeCaptive(const Ctx& ctx, const std::string& url) const {
  net::HttpRequest req{.method = "GET",
                       .url = url,
                       .limit = netdetect::kCaptiveBodyLimit,
                       .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kCaptiveProbeLimit)};
  auto answer = http_->Do(Ctx::WithTimeout(ctx, kCaptiveProbeLimit), req);
  if (!answer) return Fail(answer.error());
  return netdetect::ProbeAnswer{
      .status = answer->status, .location = answer->Header("Location"), .body = std::move(answer->body)};
}

SystemTime NetDetect::PausedUntil() const {
  int64_t minutes = d_.syncer ? d_.syncer->CaptivePortalPauseMinutes() : 0;
  return captive_->State().PausedUntil(minutes);
}

NetworkInputs NetDetect::Network() const {
  if (!trusted_) return NetworkInputs{.state = "off"};
  netdetect::TrustedState st = trusted_->State();
  NetworkInputs in{.trusted = st.Trusted, .state = st.Detail, .network = st.Network};
  if (st.Checked != SystemTime{}) in.checked = st.Checked;
  return in;
}

PortalView NetDetect::Portal() const {
  netdetect::CaptiveState st = captive_->State();
  PortalView v{.portal = st.Portal};
  if (st.Captive && st.Since != SystemTime{}) v.found_at = st.Since;
  return v;
}

std::vector<std::string> NetDetect::Others() {
  std::vector<std::string> names;
  for (const auto& c : others_->Get()) names.push_back(c.Name);
  return names;
}

}  // namespace ambertide::agent
