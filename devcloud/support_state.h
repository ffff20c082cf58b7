// The stand-in platform's records of support reports, diagnostics requests and the bundles the agent
// uploaded for them, kept in memory (and as files in the state directory) so that tests can unzip and read
// what a device sent. Part of the shared State, guarded by its mutex.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ambertide::devcloud {

struct SupportReport {
  std::string id;         // "rep-<n>"
  std::string reference;  // "AT-<1000 + n>"
  std::string device_id;
  std::string client_id;
  std::string category;
  std::string app;
  std::string description;
  bool has_bundle = false;
  std::string created_at;
  std::optional<std::string> bundle;  // the uploaded zip
  std::string bundle_sha256;
};

struct DiagnosticsRequest {
  std::string id;
  std::string requested_at;
  std::optional<std::string> bundle;  // the uploaded zip
  std::string device_id;              // who uploaded it
  std::string uploaded_at;
  int64_t attempts = 0;  // uploads received, answered or not
};

// A canned answer of one kind of call while set: status and {"code","title"} (no body when both are empty).
struct SupportRefusal {
  int status = 403;
  std::string code;
  std::string title;
};

struct SupportData {
  std::vector<SupportReport> reports;  // in creation order
  int64_t created = 0;
  bool upload_bundle = true;  // ask for the bundle of reports that have one
  std::string support_contact = "it-support@devcloud.example";
  std::optional<SupportRefusal> refuse_reports;  // answers report creation
  std::optional<SupportRefusal> refuse_uploads;  // answers diagnostics uploads
  std::vector<DiagnosticsRequest> diagnostics;   // in request order
  // Enrollment gives every new device a pause secret (the "pause_secret" member of its answer).
  bool enroll_pause_secrets = true;
};

}  // namespace ambertide::devcloud
