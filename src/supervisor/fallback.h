// What the supervisor answers on the public address while no agent child can take a connection: the last
// PAC it saw (so that browsers keep their proxy configuration), and for everything else a refusal that says
// the agent is restarting. Only loopback peers are served. Plain code, no I/O.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ambertide::supervisor {

inline constexpr std::string_view kRestartingCode = "agent_restarting";
inline constexpr std::string_view kRestartingDetail = "the Ambertide agent is restarting";

struct FallbackAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order they are set
  std::string body;
};

// peer: "ip:port"; target: as sent; host: the Host header; pac: the cached PAC, or null when there is none.
FallbackAnswer Fallback(std::string_view peer, std::string_view method, std::string_view target,
                        std::string_view host, const std::string* pac);

}  // namespace ambertide::supervisor
