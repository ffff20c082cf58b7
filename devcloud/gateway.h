// The stand-in AI gateway: "POST /v1/hooks/check" on the platform API face, and its control call.
//
//   POST /v1/hooks/check   Bearer device key, {"app","event","inputs":[..],"mode":"enforce"|"monitor"}
//                          -> 200 {"mode","results":[{"output","masked","blocked","alerted"}],"notice"}
//       Each input is run through the detector; per category the control settings mask it (an
//       "at_mask_<category>_<n>" token, the same token for the same value within a request), block it
//       (the result's output is null) or only report it (alerted). The notice (user message and policy URL)
//       comes with any answer that found something. No key: 401 "device_key_required"; unknown key: 401
//       "invalid_api_key"; revoked device: 401 "api_key_revoked"; a body that is not a check: 400
//       "bad_request".
//   GET/POST /control/gateway  {"reset":true, "actions":{category:"mask"|"block"|"alert"|"off"},
//                               "notice":{"user_message","policy_url"}|null, "fault":name|null,
//                               "slow_ms":N, "refuse":{"status","code","title"}|null}
//       A POST applies all of its members or, when one is wrong, none (400), and answers like the GET,
//       which also reports "stats": checks answered, the last request body and Authorization header.
//       Faults (kGatewayFaults) break the answer on purpose; "refuse" answers every check with that status
//       and code; "slow_ms" holds every answer back that long.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "devcloud/router.h"
#include "devcloud/state.h"

namespace ambertide::devcloud {

inline constexpr std::string_view kHookCheckPath = "/v1/hooks/check";

// Gateway answers broken on purpose:
//   server_error  500            bad_gateway  502
//   unreadable    a 200 body that is not JSON
//   wrong_mode    a 200 answer in the other mode
//   wrong_count   a 200 answer with one result too many
//   oversized     a 200 answer over the agent's 32 MiB limit
inline constexpr std::string_view kGatewayFaults[] = {"server_error", "bad_gateway", "unreadable",
                                                      "wrong_mode",   "wrong_count", "oversized"};

struct GatewayNotice {
  std::string user_message;
  std::string policy_url;
};

struct GatewaySettings {
  std::map<std::string, std::string, std::less<>> actions;  // category -> mask, block, alert or off
  std::optional<GatewayNotice> notice;
  std::string fault;
  int64_t slow_ms = 0;
  std::optional<PlatformRefusal> refuse;
};

// Email, cards and IBANs masked; keys and private key blocks blocked; a notice with a policy link.
GatewaySettings DefaultGatewaySettings();

struct GatewayCheck {
  std::string app;
  std::string event;
  std::vector<std::string> inputs;
  std::string mode;
};

// Decodes a check request body; the error names what is wrong.
Result<GatewayCheck> DecodeGatewayCheck(std::string_view body);
// The 200 answer's body for a check under these settings (faults not applied).
std::string GatewayAnswerBody(const GatewayCheck& check, const GatewaySettings& settings);

// Holds replies back for a while on a thread of its own; replies still held when it is destroyed are
// sent at once.
class Delayer {
 public:
  Delayer();
  ~Delayer();
  Delayer(const Delayer&) = delete;
  Delayer& operator=(const Delayer&) = delete;
  void After(std::chrono::milliseconds delay, std::function<void()> fn);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due_;
  bool stop_ = false;
  std::thread thread_;
};

// The gateway's settings and counters (its own mutex), and the device keys it accepts (from State).
class Gateway {
 public:
  explicit Gateway(State& state) : state_(state) {}

  void Handle(const HttpRequest& req, Reply reply);
  // The answer of a check without the delay.
  HttpAnswer Answer(const HttpRequest& req);

  GatewaySettings Settings() const;
  void SetSettings(GatewaySettings s);
  // The control call's JSON.
  std::string ControlJson() const;
  void ResetStats();

 private:
  State& state_;
  mutable std::mutex mu_;
  GatewaySettings settings_ = DefaultGatewaySettings();
  int64_t checks_ = 0;
  std::string last_body_;
  std::string last_authorization_;
  Delayer delayer_;
};

void AddGatewayRoutes(Router& api, Gateway& gateway);
void AddGatewayControlRoutes(Router& control, Gateway& gateway);

}  // namespace ambertide::devcloud
