// Where the Linux stand-in of the local pipe keeps its socket: "\\.\pipe\NAME" is <machine root>/pipes/NAME
// and an absolute path is that path. Shared by the client and the listening half.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace ambertide::platform {

struct IpcSocketPlace {
  std::filesystem::path path;
  // True for pipe names: the socket lives in the machine root's "pipes" directory, which the listener
  // creates and keeps at mode 0755.
  bool pipes_dir = false;
};

// Fails with "invalid pipe name" for anything else (relative paths, an empty NAME, NAME with "/" or
// NUL, "." and "..").
Result<IpcSocketPlace> IpcSocketPath(std::string_view name);

}  // namespace ambertide::platform
