// The trusted-network detector. On the organization's own network (the policy lists it as IP prefixes)
// steered traffic may already pass the organization's inspection and is dialled directly. The detector
// believes it is on such a network only when, besides an address of this machine inside a listed prefix,
// a TLS connection to a steered AI host verifies against the organization CA: that proves the
// organization's inspecting proxy is in the path. A verdict is re-evaluated every PollEvery and probed again
// at most every ReverifyEvery while addresses and prefixes stay the same.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/time.h"

namespace ambertide::netdetect {

struct TrustedState {
  bool Trusted = false;
  std::string Detail = "off";  // "off", "not_matched", "no_ca", "trusted" or "unverified"
  std::string Network;         // the matching prefix in canonical form
  SystemTime Checked{};        // time of the verdict; zero before the first
};

class TrustedDetector {
 public:
  struct Deps {
    // The policy's trusted networks.
    std::function<std::vector<std::string>()> Networks;
    // Proves the organization's inspection is in the path; blocking, bounded by the Ctx.
    std::function<Status(const Ctx&)> Probe;
    // The machine's addresses; empty: the addresses of the interfaces that are up.
    std::function<Result<std::vector<std::string>>()> Addrs;
    // Whether the organization CA can be read; empty: not asked.
    std::function<bool()> HasCA;
    Logger Log;
    std::chrono::nanoseconds PollEvery{};      // 10 s when not positive
    std::chrono::nanoseconds ReverifyEvery{};  // 60 s when not positive
    std::function<SystemTime()> now;           // empty: the system clock
  };

  explicit TrustedDetector(Deps deps);

  // Checks at once, then every PollEvery until ctx ends. Blocks the calling thread.
  void Run(const Ctx& ctx);
  TrustedState Check(const Ctx& ctx);
  bool Trusted() const;
  TrustedState State() const;
  // A direct dial on the trusted network failed: not trusted any more, and the next check probes again.
  void Distrust();

 private:
  SystemTime Now() const;

  Deps d_;
  mutable std::mutex mu_;
  std::optional<TrustedState> state_;
  std::vector<std::string> addrs_;  // inputs of the last verdict
  std::vector<std::string> nets_;
  bool invalid_ = false;
};

}  // namespace ambertide::netdetect
