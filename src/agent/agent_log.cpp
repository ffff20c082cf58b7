#include "agent/agent_log.h"

#include <system_error>

#include "diag/log_sinks.h"
#include "platform/stderr_target.h"

namespace ambertide::agent {

Logger AgentLogger(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path path = dir / diag::kLogFileName;
  if (!std::filesystem::is_directory(dir, ec) || platform::StderrWritesTo(path)) return Logger();
  auto file = diag::LogFile::Open(path);
  if (!file) {
    Logger log;
    log.Warn("agent_log", {{"error", file.error()}});
    return log;
  }
  return Logger(diag::Tee(&Logger::Stderr, (*file)->Sink()));
}

}  // namespace ambertide::agent
