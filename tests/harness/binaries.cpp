#include "harness/binaries.h"

namespace ambertide::harness {

std::filesystem::path DevcloudBinary() { return AMBERTIDE_DEVCLOUD_BIN; }

std::optional<std::filesystem::path> AgentBinary() {
#ifdef AMBERTIDE_AGENT_BIN
  return std::filesystem::path(AMBERTIDE_AGENT_BIN);
#else
  return std::nullopt;
#endif
}

std::optional<std::filesystem::path> AgentNextBinary() {
#ifdef AMBERTIDE_AGENT_NEXT_BIN
  return std::filesystem::path(AMBERTIDE_AGENT_NEXT_BIN);
#else
  return std::nullopt;
#endif
}

}  // namespace ambertide::harness
