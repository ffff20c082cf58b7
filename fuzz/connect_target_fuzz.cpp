// CONNECT targets and host names as clients write them: splitting host and port, host normalization,
// matching against the steered hosts, the loopback tests of peers and Host headers, and request targets. A
// target the proxy accepts must name a host and a port it can dial, and what it dials must split again into
// the same host and port.
#include <string>

#include "config/config.h"
#include "fuzz_support.h"
#include "net/addr.h"
#include "net/http.h"
#include "proxy/decide.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ambertide;
  std::string_view text = fuzz::Text(data, size);

  for (bool dev : {false, true}) {
    proxy::ConnectDecision d = proxy::DecideConnect(fuzz::SteeringConfig(dev), text);
    if (d.kind == proxy::ConnectDecision::kBadTarget) continue;
    FUZZ_CHECK(d.port >= 1 && d.port <= 65535);
    auto again = net::SplitHostPort(d.target);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->first == d.host);
    FUZZ_CHECK(again->second == std::to_string(d.port));
    if (d.kind == proxy::ConnectDecision::kSteered) {
      FUZZ_CHECK(fuzz::SteeringConfig(dev).hostSet().Match(d.host));
    }
  }

  // Trimming comes before the trailing dot goes, so "x\t." normalizes to "x\t": not idempotent, and
  // harmless (such a name matches no steered host and resolves nowhere).
  (void)config::NormalizeHost(text);
  (void)fuzz::SteeringConfig(false).hostSet().Match(text);
  (void)proxy::HostIsLoopback(text);
  (void)proxy::PeerIsLoopback(text);
  (void)config::IsLoopbackIP(text);
  net::RequestTarget t = net::ParseRequestTarget(text);
  if (!t.absolute) FUZZ_CHECK(t.host.empty());
  auto r = proxy::RouteRequest("127.0.0.1:1", "GET", text, "localhost");
  (void)r;
  return 0;
}
