// Putting a staged release in place of the running executable, and the start-up check that confirms it or
// rolls it back. Every step is one rename or link, recorded first in "update-pending.json", and the
// executable's own name always holds a runnable file (the old or the new one): a stop between any two
// steps leaves a state that the next start recognizes and settles.
//
// Swap:      record {from, to, attempts 0}; push an older ".prev" aside; keep the running executable as
//            ".prev" (a second name of the same file); rename ".new" over the executable in one step.
// Start:     the record's "to" is running: count the start; the third start without confirmation rolls
//            back (record the version as failed, keep the executable as ".failed", rename ".prev" over
//            it, drop the record). Anything else running: the swap never took effect, drop the record.
// Commit:    a minute of uptime of the recorded version drops the record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "update/files.h"

namespace ambertide::update {

// Starts of a new version that may pass unconfirmed; the next one rolls back.
inline constexpr int64_t kMaxUnconfirmedStarts = 2;

// Installs binary + ".new" as binary; from is the running version, to the staged one, now_ns the current
// time in nanoseconds (names the pushed-aside ".prev"). On failure the running executable keeps its name
// and the record is removed.
Status Swap(FileOps& ops, const std::filesystem::path& binary, std::string_view from, std::string_view to,
            int64_t now_ns);

struct StartCheck {
  bool rolled_back = false;    // this start put the previous executable back: restart (exit 75)
  std::optional<Error> error;  // may come together with rolled_back
};

// Run before anything else at start-up, with the running executable's path and version.
StartCheck OnStart(const std::filesystem::path& executable, std::string_view current,
                   FileOps& ops = RealFiles());

// The starts counted so far for the installation awaiting confirmation; none without one.
std::optional<int64_t> PendingAttempts(const std::filesystem::path& executable, FileOps& ops = RealFiles());

// A start of an installed release that ended before its own start check could count it (a crash at start,
// seen by whoever started it) is counted here as that check would have: a release that never reaches its
// start check is rolled back at the third start too. attempts_before is PendingAttempts taken before the
// start; when the count changed since, the start check ran and nothing is done.
StartCheck CountFailedStart(const std::filesystem::path& executable, std::optional<int64_t> attempts_before,
                            FileOps& ops = RealFiles());

// Confirms the running version after a minute of uptime: removes "update-pending.json" when it records
// current as the installed version (a record of another version belongs to a swap whose restart is still
// to come, and is kept). A missing file is no error.
Status Commit(const std::filesystem::path& executable, std::string_view current, FileOps& ops = RealFiles());

}  // namespace ambertide::update
