#include "diag/log_sinks.h"

#include <system_error>

namespace ambertide::diag {

namespace fs = std::filesystem;

Logger::Sink Tee(Logger::Sink a, Logger::Sink b) {
  return [a = std::move(a), b = std::move(b)](std::string_view line) {
    if (a) a(line);
    if (b) b(line);
  };
}

Status RotateLog(const fs::path& path) {
  std::error_code ec;
  uintmax_t size = fs::file_size(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return Ok();
    return Fail("stat " + path.string() + ": " + ec.message());
  }
  if (size <= kRotateBytes) return Ok();
  fs::path old = path;
  old += ".1";
  fs::rename(path, old, ec);
  if (ec) return Fail("rename " + path.string() + ": " + ec.message());
  return Ok();
}

Result<std::shared_ptr<LogFile>> LogFile::Open(const fs::path& path) {
  if (auto st = RotateLog(path); !st) return std::unexpected(st.error());
  auto file = platform::OpenAppend(path, 0600);
  if (!file) return std::unexpected(file.error());
  return std::shared_ptr<LogFile>(new LogFile(std::move(*file)));
}

void LogFile::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  (void)file_->Append(line);
}

Logger::Sink LogFile::Sink() {
  return [self = shared_from_this()](std::string_view line) { self->Write(line); };
}

}  // namespace ambertide::diag
