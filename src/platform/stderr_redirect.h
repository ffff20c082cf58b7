// Sending this process's standard error into a file for a while: the service host's log, which the
// supervisor's child shares because it inherits the same standard error.
#pragma once

#include <filesystem>
#include <memory>

#include "base/error.h"

namespace ambertide::platform {

// While it exists, standard error appends to the file; released, standard error is what it was before and
// the file is closed.
class StderrRedirect {
 public:
  virtual ~StderrRedirect() = default;
};

// Opens path for appending (created with mode when missing) and makes it the standard error.
Result<std::unique_ptr<StderrRedirect>> RedirectStderr(const std::filesystem::path& path,
                                                       unsigned mode = 0600);

}  // namespace ambertide::platform
