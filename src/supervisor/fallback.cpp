#include "supervisor/fallback.h"

#include "net/http.h"
#include "proxy/decide.h"

namespace ambertide::supervisor {

namespace {

FallbackAnswer Problem(FallbackAnswer a, int status, std::string_view code, std::string_view detail) {
  a.status = status;
  a.headers.emplace_back("Content-Type", "application/problem+json");
  a.body = proxy::ProblemJSON(status, code, detail);
  return a;
}

}  // namespace

FallbackAnswer Fallback(std::string_view peer, std::string_view method, std::string_view target,
                        std::string_view host, const std::string* pac) {
  FallbackAnswer a;
  a.headers.emplace_back("Connection", "close");
  // The same refusal the agent gives a peer from another machine.
  if (!proxy::PeerIsLoopback(peer)) {
    return Problem(std::move(a), proxy::kRefuseLoopbackPeer.status, proxy::kRefuseLoopbackPeer.code,
                   proxy::kRefuseLoopbackPeer.detail);
  }
  net::RequestTarget t = net::ParseRequestTarget(target);
  if (method == "GET" && !t.absolute && t.path == "/proxy.pac" && proxy::HostIsLoopback(host)) {
    if (pac) {
      a.status = 200;
      a.headers.emplace_back("Content-Type", "application/x-ns-proxy-autoconfig");
      a.headers.emplace_back("Cache-Control", "no-store");
      a.body = *pac;
    } else {
      a.status = 404;
      a.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      a.headers.emplace_back("X-Content-Type-Options", "nosniff");
      a.body = "404 page not found\n";
    }
    return a;
  }
  a.headers.emplace_back("X-Ambertide-Agent", std::string(kRestartingCode));
  return Problem(std::move(a), 503, kRestartingCode, kRestartingDetail);
}

}  // namespace ambertide::supervisor
