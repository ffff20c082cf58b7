// The platform's support calls: support reports with their bundles, diagnostics bundles answering the
// diagnostics requests that heartbeat answers carry, remote pauses in heartbeat answers, and the pause
// codes IT support reads to a user (a time-based one-time code from the device's pause secret, which
// enrollment hands to the device). Plain code over HttpRequest and HttpAnswer, like the other faces.
//
// Platform API (Bearer device key; an unknown or revoked key is answered 401 "invalid_device_key"):
//   POST /agent/v1/support-reports              {"app","category","client_id","description","has_bundle"}
//        -> 201 {"id","reference","upload_bundle","support_contact"}; the same client_id of the same
//        device is the same report (answered again, not created twice)
//   PUT  /agent/v1/support-reports/<id>/bundle  zip with X-Ambertide-Bundle-SHA256 -> 204; 404 unknown
//        report, 422 "bundle_digest_mismatch"
//   PUT  /agent/v1/diagnostics/<id>/bundle      the same for a diagnostics request -> 204; 404 unknown
//        request, 409 already answered, 422 digest mismatch
//
// Control API:
//   GET/POST /control/support-reports  {"reset":true, "upload_bundle":bool, "support_contact":"..",
//                                       "refuse":{"status","code","title"}|null}
//        -> {"created","upload_bundle","support_contact","refuse","reports":[{..,"bundle_bytes",
//        "bundle_sha256"}]}
//   GET      /control/support-reports/bundle?id=<report id>   -> the uploaded zip (application/zip)
//   GET/POST /control/diagnostics      {"request":true | "id":".." (any text, for malformed ones),
//                                       "refuse":{"status","code","title"}|null, "reset":true}
//        -> {"requested": the new id, "requests":[{"id","requested_at","uploaded","bytes","attempts",
//        "device_id"}], "refuse"}; the oldest unanswered request is the "diagnostics_request_id" of
//        every heartbeat answer until its bundle arrives
//   GET      /control/diagnostics/bundle?id=<request id>      -> the uploaded zip
//   POST     /control/remote-pause     {"until":RFC 3339|null, "minutes":n, "by":"..", "reason":"..",
//                                       "resumed":bool, "clear":true} -> the heartbeat answer's
//        "remote_pause_until", "remote_pause_by", "remote_pause_reason", "remote_pause_resumed"
//   POST     /control/pause-code       {"device": id or key, "digits":6|8, "at":RFC 3339, "secret":".."
//                                       (sets the device's secret first), "enroll_secrets":bool}
//        -> {"device","code","digits","valid_until"}; 404 "no_pause_secret" for a device without one
#pragma once

#include <filesystem>
#include <string>

#include "devcloud/router.h"
#include "devcloud/state.h"

namespace ambertide::devcloud {

inline constexpr std::string_view kSupportReportsPath = "/agent/v1/support-reports";
inline constexpr std::string_view kDiagnosticsPrefix = "/agent/v1/diagnostics/";

// uploads_dir: where uploaded bundles are also written ("support-<id>.zip", "diagnostics-<id>.zip");
// empty: memory only.
void AddSupportRoutes(Router& api, Router& control, State& state, std::filesystem::path uploads_dir);

// A new random pause secret: 20 bytes in base32.
std::string NewPauseSecret();

}  // namespace ambertide::devcloud
