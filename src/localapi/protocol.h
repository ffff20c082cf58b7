// The rules of the local API's line protocol that need no I/O: the pipe name, the size limits, the answer
// codes, the operation table with its required members and rate-limit windows, the mapping of backend
// errors to codes, and the reader that collects one request line from a connection's bytes.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "localapi/records.h"

namespace ambertide::localapi {

inline constexpr std::string_view kPipeEnv = "AMBERTIDE_AGENT_PIPE";
inline constexpr std::string_view kDefaultPipeName = "\\\\.\\pipe\\ambertide-agent";
// AMBERTIDE_AGENT_PIPE when it is set and non-empty, else \\.\pipe\ambertide-agent. The agent, the hook
// command and the tray all use it, so one variable moves all three.
std::string PipeName();

// A request (its bytes without the line feed) above this size is refused unless it is a hook_check.
inline constexpr size_t kMaxRequest = 32768;
// A request line that reaches this size without a line feed is too_large.
inline constexpr size_t kMaxLine = 8388608;
// How many requests above kMaxRequest are served at once.
inline constexpr int kLargeSlots = 4;
// The client reads answers up to this size.
inline constexpr size_t kMaxAnswer = 33554432;
// The size of each read of a request.
inline constexpr size_t kReadChunk = 4096;

// Answer codes set by the server.
inline constexpr std::string_view kBadRequest = "bad_request";
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kTooLarge = "too_large";
inline constexpr std::string_view kRateLimited = "rate_limited";
inline constexpr std::string_view kNotManaged = "not_managed";
inline constexpr std::string_view kDisabled = "disabled";
inline constexpr std::string_view kUnavailable = "unavailable";

// Platform refusal codes that the backends pass to the tray as refusals: enrollment by sign-in, and the
// device-user sign-in.
inline constexpr std::array<std::string_view, 7> EnrollRefusals = {
    "self_enrollment_disabled", "device_limit_reached",  "org_ambiguous",           "org_forbidden",
    "organization_inactive",    "agent_client_required", "email_domain_not_allowed"};
inline constexpr std::array<std::string_view, 3> SignInRefusals = {"org_forbidden", "device_limit_reached",
                                                                   "agent_client_required"};

// Whether op is an operation of the table.
bool KnownOp(std::string_view op);
// The rate-limit window of op: 2 s for the user's actions, 10 s for trust_ca, sync_policy and check_update,
// zero for operations without a limit.
std::chrono::seconds RateWindow(std::string_view op);
// Whether the request carries the members its operation requires (false for unknown operations).
bool ValidRequest(const Request& req);
// The 8-4-4-4-12 hexadecimal form, letters in either case, nothing before or after.
bool ValidUUID(std::string_view s);
// The answer code of a backend error: a refusal's own code, not_managed, disabled, else unavailable.
std::string CodeFor(const Error& err);

// Collects one request line from a connection's bytes: everything up to and including the first line
// feed, read through the 8 MiB limit. When the request grows past 32768 bytes a large-request slot is
// taken (once, without waiting); without one the rest of the line is read and thrown away and the answer
// is busy.
class RequestReader {
 public:
  enum class State {
    kMore,      // feed more bytes
    kLine,      // a request is complete (line())
    kBusy,      // no large-request slot was free
    kTooLarge,  // 8 MiB without a line feed
    kNothing,   // the stream ended before any byte
  };

  // take_slot answers whether a large-request slot was taken.
  explicit RequestReader(std::function<bool()> take_slot) : take_slot_(std::move(take_slot)) {}

  // How many bytes the next read may ask for; never more than the limit leaves.
  size_t NextReadSize() const;
  // The bytes of one read (at most NextReadSize of them).
  State Feed(std::string_view bytes);
  // The stream ended (or failed).
  State End();

  // The request line, with its line feed when it had one.
  std::string& line() { return line_; }
  bool slot_taken() const { return slot_taken_; }
  // The request's size: its bytes without the line feed.
  size_t request_size() const;

 private:
  std::function<bool()> take_slot_;
  std::string line_;
  size_t total_ = 0;
  bool asked_ = false;
  bool slot_taken_ = false;
  bool discarding_ = false;
};

}  // namespace ambertide::localapi
