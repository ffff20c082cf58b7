// Where standard error goes: the run loop adds the service log as a second sink of its logger only when
// standard error does not already write into that file (the service host sends it there), so that no line
// is written twice.
#pragma once

#include <filesystem>

namespace ambertide::platform {

// Whether standard error is the file at path (the same file, not merely the same name). False when either
// cannot be examined.
bool StderrWritesTo(const std::filesystem::path& path);

}  // namespace ambertide::platform
