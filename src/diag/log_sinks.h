// Where the agent's log lines go: the two-way handler that hands every line to two sinks (standard error
// and the service log, or any other pair), and the service log "agent.log" itself, moved to "agent.log.1"
// when it is opened larger than 10 MiB. The logger keeps its in-memory ring besides (base/logger.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/error.h"
#include "base/logger.h"
#include "platform/append_file.h"

namespace ambertide::diag {

inline constexpr std::string_view kLogFileName = "agent.log";
// A log larger than this is moved aside when the log is opened; one of exactly this size stays.
inline constexpr uint64_t kRotateBytes = 10485760;

// A sink that passes every line to a and then to b (either may be empty).
Logger::Sink Tee(Logger::Sink a, Logger::Sink b);

// Moves path to path + ".1" (replacing an older one) when it is larger than kRotateBytes. A missing file is
// fine.
Status RotateLog(const std::filesystem::path& path);

// The service log: opened for appending (created owner read/write only), rotated first.
class LogFile : public std::enable_shared_from_this<LogFile> {
 public:
  static Result<std::shared_ptr<LogFile>> Open(const std::filesystem::path& path);

  // Appends one line; a failed write is dropped (a log must never stop the agent).
  void Write(std::string_view line);
  // A logger sink writing into this file; it keeps the file open.
  Logger::Sink Sink();

 private:
  explicit LogFile(std::unique_ptr<platform::AppendFile> file) : file_(std::move(file)) {}
  std::mutex mu_;
  std::unique_ptr<platform::AppendFile> file_;
};

}  // namespace ambertide::diag
