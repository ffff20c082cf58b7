// Enrollment driven by the managed settings, as setup mode does it: with the deployed enrollment token, or
// with a user's sign-in, writing the files so that a failure never leaves "agent.json" behind (setup mode
// would otherwise take the device for enrolled), and trusting the organization CA when the settings ask.
#pragma once

#include <filesystem>
#include <functional>

#include "base/ctx.h"
#include "base/logger.h"
#include "enroll/enroll.h"
#include "managed/managed.h"
#include "net/http_client.h"

namespace ambertide::enroll {

// Installs a CA file into the machine's trusted roots.
using TrustFn = std::function<Status(const std::filesystem::path&)>;

// Writes an accepted enrollment. force: replace a device key that a failed earlier attempt left behind
// (callers pass it only while they know no "agent.json" exists).
Status writeEnrollment(const std::filesystem::path& dir, const Result& result, const TrustFn& trust,
                       const Logger& log, const managed::Settings& settings, bool force = false);

// Enroll with the managed token, then writeEnrollment. ctx bounds the whole call.
Expected<Result> enrollWithToken(const Ctx& ctx, net::HttpClient& http, const std::filesystem::path& dir,
                                 const TrustFn& trust, const Logger& log, const managed::Settings& settings,
                                 std::string_view hostname, std::string_view version, bool force = false);

}  // namespace ambertide::enroll
