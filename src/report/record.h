// A support report as the outbox keeps it on disk ("reports/<client id>.json"), the body that creates it
// on the platform, and the platform's answer. Files of the outbox are outside input: the reader checks
// every member and the identifier's shape, because the identifier names files.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace ambertide::report {

struct Report {
  std::string client_id;  // random version-4 UUID, lower case
  std::string category;
  std::string app;  // omitted when empty
  std::string description;
  bool has_bundle = false;
  SystemTime created_at{};
  std::string report_id;  // the platform's identifier once created; omitted when empty
  std::string reference;  // omitted when empty
  bool sent = false;
  std::string refused;          // the platform's refusal code; omitted when empty
  std::string support_contact;  // omitted when empty

  // Neither sent nor refused.
  bool Pending() const { return !sent && refused.empty(); }
};

// The file's JSON: members in the order above, empty optional ones left out.
std::string EncodeReport(const Report& r);
// Reads a report file. Errors for anything that is not such a record: not JSON, wrong member types, a
// missing or malformed client identifier or creation time.
Result<Report> DecodeReport(std::string_view text);

// The creation request: "app" (null when empty), "category", "client_id", "description", "has_bundle".
std::string CreationRequest(const Report& r);

// The platform's 200/201 answer.
struct Created {
  std::string id;
  std::string reference;
  bool upload_bundle = false;
  std::string support_contact;
};
Result<Created> DecodeCreated(std::string_view body);
// The "code" of a refusal body; empty when there is none.
std::string RefusalCode(std::string_view body);

// 8-4-4-4-12 lower-case hexadecimal digits.
bool ValidClientId(std::string_view id);
// A new random version-4 UUID in that form.
std::string NewClientId();

}  // namespace ambertide::report
