// The records of the local API's line protocol: the request and its members, the answer, and the records
// that operations answer with (the agent status with its protection checks, the hook check's results, a
// support report's outcome, the activity events). Plain data; their JSON form lives in records_json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "events/event.h"
#include "policy/messages.h"

namespace ambertide::localapi {

// Who is on the other end of a connection; for logging only, never for refusing.
struct Peer {
  int64_t uid = -1;
  int64_t pid = 0;
  int64_t session = 0;
};

// ---- request members ----

struct PauseIn {
  std::string code;
  std::string reason;
};

struct SignInIn {
  std::string access_token;
  std::string organization;  // omitted when empty
};

struct WarnIn {
  std::string id;
  std::string choice;  // omitted when empty
  std::string reason;  // omitted when empty
};

struct FeedbackIn {
  int64_t event = 0;
  std::string rule;
  std::string comment;  // omitted when empty
};

struct HookIn {
  std::string app;    // claude_code, codex, cursor or copilot
  std::string event;  // prompt, tool_input, tool_output or file_read
  std::vector<std::string> inputs;
};

struct ReportIn {
  std::string category;
  std::string app;  // omitted when empty
  std::string description;
  bool include_diagnostics = false;
};

// One request line. Every member but op is omitted when absent.
struct Request {
  std::string op;
  std::string since;             // activity: RFC 3339
  std::optional<int64_t> after;  // events: absent means -1
  std::optional<ReportIn> report;
  std::optional<PauseIn> pause;
  std::optional<SignInIn> sign_in;
  std::optional<WarnIn> warn;
  std::optional<FeedbackIn> feedback;
  std::optional<HookIn> hook;
};

// ---- answers ----

struct ReportOut {
  std::string reference;  // omitted when empty
  bool queued = false;
  std::string support_contact;  // omitted when empty
};

struct HookResult {
  std::optional<std::string> output;  // null when the gateway gives none; always present on the wire
  std::vector<std::string> masked;    // omitted when empty
  std::vector<std::string> blocked;   // omitted when empty
  std::vector<std::string> alerted;   // omitted when empty
};

struct HookOut {
  std::string mode;                 // off, monitor or enforce
  std::vector<HookResult> results;  // omitted when empty
  std::string message;              // omitted when empty
  std::string policy_url;           // omitted when empty
};

struct EventsOut {
  std::vector<events::Event> events;
  int64_t seq = 0;
};

// One protection check of the status.
struct Check {
  std::string id;
  std::string state;  // ok, info, warn or fail
  std::string detail;                   // omitted when empty
  std::optional<SystemTime> since;      // omitted when absent
  std::string network;                  // omitted when empty
  std::string fix;                      // omitted when empty: trust_ca, sync_policy or open_portal
};

// Where the tray can sign a user in.
struct SignIn {
  std::string issuer;
  std::string client_id = "ambertide-agent";
  std::string organization;  // omitted when empty
  std::string user_domain;   // omitted when empty
};

// The agent status. "Omitted" members are left out when empty, false or absent.
struct Status {
  std::string version;
  SystemTime started_at{};
  std::string hostname;
  bool managed = false;
  std::string server;  // omitted
  std::string fail_mode;
  int64_t steered_hosts = 0;
  std::vector<std::string> hosts;  // omitted
  bool paused = false;
  bool setup_required = false;
  std::optional<SignIn> sign_in;  // omitted
  bool blocked_until_setup = false;  // omitted
  std::string update_ready;          // omitted
  bool updates = false;
  std::optional<SystemTime> update_checked;  // omitted
  bool update_error = false;                 // omitted
  std::vector<Check> checks;
  bool report_issue = false;
  std::string support_contact;  // omitted
  std::string policy_version;   // omitted
  std::string user;             // omitted
  bool sign_in_required = false;  // omitted
  std::string ca_path;            // omitted
  std::string portal;             // omitted
  std::optional<SystemTime> portal_paused_until;  // omitted
  std::optional<SystemTime> paused_until;         // omitted
  std::string pause_reason;                       // omitted
  bool can_pause = false;                         // omitted
  std::string language;                           // omitted
  std::string org_name;                           // omitted
  std::string help_url;                           // omitted
  // The organization's end-user messages; present (possibly as {}) from the agent backend.
  std::optional<policy::Messages> end_user_messages;  // omitted when absent
  bool clipboard_alerts = false;                      // omitted
};

// One answer line.
struct Response {
  bool ok = false;
  std::string error;  // omitted when empty
  std::string data;   // encoded JSON of the answer; omitted when empty
};

}  // namespace ambertide::localapi
