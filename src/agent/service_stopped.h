// The service-stopped marker: when someone stops the agent's service, the service host writes
// "service-stopped.json" into the agent directory; the next run of the agent deletes it and reports the stop
// as a repair with its next heartbeat, so that the platform learns that protection was switched off. A stop
// at system shutdown writes no marker.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "base/logger.h"
#include "base/time.h"
#include "heartbeat/repairs.h"

namespace ambertide::agent {

inline constexpr std::string_view kServiceStoppedFile = "service-stopped.json";

// Writes {"at": <t, RFC 3339>, "os": <this system>} (owner read/write only).
Status markStopped(const std::filesystem::path& dir, SystemTime t);

// Deletes the marker; when there was one, logs "tamper_repaired" with kind "service_stopped" and records
// that repair kind for the next heartbeat. A missing marker or a failed deletion does nothing.
void reportStopped(const std::filesystem::path& dir, heartbeat::Repairs& repairs, const Logger& logger);

}  // namespace ambertide::agent
