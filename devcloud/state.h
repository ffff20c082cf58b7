// The one state object that every face of the stand-in cloud shares: known device keys, blocked apps,
// the host-to-address routes, injected faults and counters, and the platform API's devices, enrollment
// settings, policy and heartbeat records. Faces read and change it only inside State::With, which holds
// the mutex for the duration of a plain (never suspending) function.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devcloud/support_state.h"

namespace ambertide::devcloud {

// What the forward proxy says when it refuses an app: the members of the "ai_app_blocked" answer.
struct AppBlock {
  std::string app;
  std::string app_key;
  std::string alternative;
};

// A canned refusal that replaces every answer of a face while set.
struct Refusal {
  int status = 503;
  std::string content_type = "application/json";
  std::string retry_after;  // header omitted when empty
  std::string body;
};

// Faults injected into one face by tests.
struct Fault {
  bool down = false;     // the listener is closed, so connects are refused
  int64_t slow_ms = 0;   // every answer is delayed this long
  bool garbage = false;  // requests are answered with bytes that are not HTTP
  std::optional<Refusal> refuse;
  std::string early_data;  // sent in the same write right behind a 200 tunnel answer
};

struct ProxyStats {
  int64_t connects = 0;  // CONNECT requests read (whatever their answer)
  int64_t tunnels_opened = 0;
  int64_t tunnels_active = 0;
  int64_t refused_key = 0;    // 407
  int64_t refused_app = 0;    // 403 ai_app_blocked
  int64_t refused_other = 0;  // 400, 405, canned refusals, garbage
  int64_t dial_failures = 0;  // 502
  int64_t bytes_up = 0;       // client to target, counted when a tunnel ends
  int64_t bytes_down = 0;
  std::string last_proxy_authorization;
  std::string last_user_agent;
  std::string last_target;
};

struct OriginStats {
  int64_t requests = 0;
  std::string last_host;
  std::string last_server_name;  // TLS SNI, empty over plain HTTP
  std::string last_target;
};

// A device the platform API knows: enrolled through the API, or registered by -device or the control API.
struct Device {
  std::string id;
  std::string key;
  bool revoked = false;  // the API answers 401 "invalid_device_key" and the proxy 407
  std::string via;       // "token", "sign_in" or "control"
  std::string hostname;
  std::string os;
  std::string agent_version;
  std::string organization;  // sign-in enrollment only
  std::string user_email;    // of the access token a sign-in enrollment presented
  std::string enrolled_at;   // RFC 3339
  int64_t heartbeats = 0;
  std::string last_heartbeat_at;
  std::string last_report;   // the last heartbeat body as received; empty before the first
  std::string pause_secret;  // base32 secret of the device's pause codes; empty: none
};

// A refusal the platform API answers with while it is set: status and {"code","title"}.
struct PlatformRefusal {
  int status = 403;
  std::string code;
  std::string title;
};

// What the two enrollment calls accept and answer.
struct EnrollSettings {
  std::set<std::string, std::less<>> tokens;
  std::map<std::string, std::string, std::less<>> access_tokens;  // user access token -> e-mail address
  // The members of the answer's "config"; nullopt is written as null.
  std::string forward_proxy;
  std::optional<std::vector<std::string>> hosts;
  std::optional<std::string> ca_certificate_pem;
  std::optional<std::string> policy_public_key;
  std::string uninstall_secret;  // omitted when empty
  std::string fault;             // one of kEnrollFaults; empty: none
  std::optional<PlatformRefusal> refuse;
  int64_t accepted = 0;
  int64_t refused = 0;
};

// Enrollment answers broken on purpose: "oversized" (a 201 body over the agent's 1 MiB limit),
// "malformed" (a 201 body that is not JSON), "missing_key", "bad_key" (no "at_" prefix),
// "missing_forward_proxy", "status_200" (a good answer with status 200), "server_error" (500).
inline constexpr std::string_view kEnrollFaults[] = {
    "oversized",  "malformed",   "missing_key", "bad_key", "missing_forward_proxy",
    "status_200", "server_error"};

// One served state of the policy: the document (device_id and revision are filled per answer), its
// revision and the envelope's version tag.
struct PolicyRevision {
  boost::json::object document;
  int64_t revision = 1;
  std::string version;
};

struct PolicyState {
  PolicyRevision current;
  std::vector<PolicyRevision> history;  // earlier states, oldest first, at most kPolicyHistory
  int64_t changes = 0;                  // numbers the generated version tags
  std::string public_key;               // base64 of the raw Ed25519 key that verifies the envelopes
  std::string fault;                    // one of kPolicyFaults; empty: none
  int64_t served = 0;                   // 200 answers
  int64_t not_modified = 0;             // 304 answers
};

inline constexpr size_t kPolicyHistory = 16;

// Policy answers broken on purpose. While one other than "replay" is set, the version tag of the envelope
// and of the heartbeat's "policy_version" is "<version>+<fault>", so an agent holding the current version
// fetches again and meets the fault; "replay" serves the previous revision with its own tag.
//   bad_signature       a signature over other bytes
//   truncated_signature 63 bytes of signature
//   missing_signature   an empty "signature"
//   other_device        a document for another device id
//   replay              the previous revision's envelope, as served then
//   invalid_json        signed document bytes that are not JSON
//   not_base64          a "policy" member that is not base64
//   oversized           a 200 body over the agent's 1 MiB limit
//   unavailable         503 (the platform serves no agent policy)
//   server_error        500
inline constexpr std::string_view kPolicyFaults[] = {
    "bad_signature", "truncated_signature", "missing_signature", "other_device", "replay",
    "invalid_json",  "not_base64",          "oversized",         "unavailable",  "server_error"};

struct HeartbeatSettings {
  boost::json::object answer;  // members of every answer (over the defaults)
  boost::json::object once;    // members of the next answer only
  std::optional<PlatformRefusal> refuse;
  int64_t received = 0;
  std::string last_device_id;
};

struct StateData {
  std::set<std::string, std::less<>> keys;
  std::map<std::string, AppBlock, std::less<>> apps;       // normalized host -> refusal
  std::map<std::string, std::string, std::less<>> routes;  // "host:port" or "host" -> address to dial
  std::map<std::string, Fault, std::less<>> faults;        // face name -> its faults
  ProxyStats proxy;
  OriginStats origin;

  std::map<std::string, Device, std::less<>> devices;  // by device id
  EnrollSettings enroll;
  PolicyState policy;
  HeartbeatSettings heartbeat;
  SupportData support;

  const Fault& FaultOf(std::string_view face) const;
  // The device holding that key, revoked or not; null when none does.
  Device* DeviceByKey(std::string_view key);
  const Device* DeviceByKey(std::string_view key) const;
};

class State {
 public:
  // Runs fn with the data under the mutex. fn must not block or suspend.
  template <class F>
  decltype(auto) With(F&& fn) {
    std::lock_guard lock(mu_);
    return std::forward<F>(fn)(data_);
  }
  template <class F>
  decltype(auto) With(F&& fn) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(fn)(std::as_const(data_));
  }

  Fault FaultOf(std::string_view face) const {
    return With([&](const StateData& d) { return d.FaultOf(face); });
  }

 private:
  mutable std::mutex mu_;
  StateData data_;
};

// Whether text has the form of a device key: "at_" and then no white space or ":".
bool IsDeviceKey(std::string_view text);

// Lower case, surrounding white space and one trailing dot removed.
std::string NormalizeHost(std::string_view host);

// Splits "host:port" (IPv6 hosts in brackets) into host and port; false when the form is wrong or the
// port is not 1-65535 (0-65535 with allow_port_zero, for listen addresses).
bool SplitHostPort(std::string_view target, std::string* host, std::string* port,
                   bool allow_port_zero = false);

// A route's key as the forward proxy looks it up: the normalized host, and ":" + port when one is given.
std::string RouteKey(std::string_view from);

// Where the forward proxy dials for a CONNECT to host:port: the route of "host:port", else the route of
// "host" (a route without a port keeps the requested port), else host:port as given.
std::string RouteTarget(const StateData& data, std::string_view host, std::string_view port);

}  // namespace ambertide::devcloud
