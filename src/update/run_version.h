// Asking a staged executable for its version: it runs with the single argument "-version" for at most ten
// seconds, and its standard output is the answer. A file that does not start, fails, or outlasts the
// time gives an error.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "base/ctx.h"
#include "base/error.h"

namespace ambertide::update {

inline constexpr std::chrono::seconds kRunVersionTimeout{10};

// Blocking; call it from a blocking thread.
Result<std::string> RunVersion(const Ctx& ctx, const std::filesystem::path& path);

}  // namespace ambertide::update
