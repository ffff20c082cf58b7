// The run loop's logger: JSON lines to standard error and to the in-memory ring that bundles read, and also
// into "agent.log" of the agent directory (moved to "agent.log.1" first when it is larger than 10 MiB) unless
// standard error already is that file, as it is under the service host.
#pragma once

#include <filesystem>

#include "base/logger.h"

namespace ambertide::agent {

// When "agent.log" cannot be opened (no agent directory yet, as in setup mode before enrollment), the
// logger writes to standard error only.
Logger AgentLogger(const std::filesystem::path& dir);

}  // namespace ambertide::agent
