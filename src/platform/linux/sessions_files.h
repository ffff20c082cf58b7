// The two files the Linux sessions seam reads: the machine root's "sessions.json" stand-in and one
// systemd-logind session record. Pure parsers, so that they can be tested and fuzzed without a machine.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/sessions.h"

namespace ambertide::platform {

// The sessions listed in a "sessions.json" text (shape in sessions.h). A text that does not have that
// shape is an error, never an empty list.
Result<std::vector<Session>> ParseSessionsFile(std::string_view text);

// One record of /run/systemd/sessions (KEY=VALUE lines). nullopt when it has no UID, is not of class
// "user", or its UID does not parse.
std::optional<Session> ParseLogindSession(std::string_view id, std::string_view text);

}  // namespace ambertide::platform
