// Where the programs under test were built; CMake passes their paths to the harness.
#pragma once

#include <filesystem>
#include <optional>

namespace ambertide::harness {

std::filesystem::path DevcloudBinary();
// Empty while the agent target does not exist in the build.
std::optional<std::filesystem::path> AgentBinary();
// The agent built with a higher version (the update tests' release); empty without it.
std::optional<std::filesystem::path> AgentNextBinary();

}  // namespace ambertide::harness
