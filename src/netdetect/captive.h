// The captive-portal detector. When the forward proxy cannot be reached, a hotel or airport portal may be
// intercepting the connection: the detector then asks a public detection page, whose normal answer is 200
// with "Success" in the body, and records the portal it finds instead (the target of a redirect, or the
// detection page itself). The policy may suspend the closed fail mode for some minutes after a portal is
// first seen, so that the user can sign in to it.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/time.h"

namespace ambertide::netdetect {

inline constexpr std::string_view kCaptiveExpect = "Success";
// The body of the detection page read at most.
inline constexpr size_t kCaptiveBodyLimit = 65536;

struct CaptiveState {
  bool Captive = false;
  std::string Portal;    // URL of the portal
  SystemTime Since{};    // when the portal was first seen; zero when none
  SystemTime Checked{};  // time of the last check

  // Since plus the minutes while a portal is recorded and the minutes are positive; otherwise zero.
  SystemTime PausedUntil(int64_t minutes) const;
};

// What the detection page answered.
struct ProbeAnswer {
  int status = 0;
  std::string location;  // the Location header, empty when absent
  std::string body;      // at most kCaptiveBodyLimit bytes
};

// The portal an answer reveals, none when the internet is open: 200 with expect in the body is open;
// anything else is a portal at the redirect's Location (status 300 to 399) when that is an absolute http or
// https URL with a host, otherwise at the probe URL.
std::optional<std::string> PortalOf(std::string_view probe_url, std::string_view expect,
                                    const ProbeAnswer& answer);

class CaptiveDetector {
 public:
  struct Deps {
    // Whether the forward proxy can be reached (a TCP connection within 3 s).
    std::function<bool()> Reachable;
    std::string ProbeURL;
    std::string Expect = std::string(kCaptiveExpect);
    // GET of the URL: no redirects followed, no connection kept, 5 s at most, body up to the limit.
    std::function<Result<ProbeAnswer>(const Ctx&, const std::string& url)> HTTP;
    std::chrono::nanoseconds PollEvery{};  // 10 s when not positive
    Logger Log;
    std::function<SystemTime()> now;  // empty: the system clock
  };

  explicit CaptiveDetector(Deps deps);

  // Checks at once, then every PollEvery until ctx ends. Blocks the calling thread.
  void Run(const Ctx& ctx);
  CaptiveState Check(const Ctx& ctx, SystemTime now);
  CaptiveState State() const;

 private:
  Deps d_;
  mutable std::mutex mu_;
  CaptiveState state_;
};

}  // namespace ambertide::netdetect
