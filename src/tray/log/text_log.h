// The tray's log: one key=value line per event on standard error ("time=... level=INFO msg=event app=X"),
// at information level and above. Values with spaces, quotes, "=" or invisible characters are quoted, so
// that a hostile text from an event stays on its one line.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/logger.h"

namespace ambertide::tray::log {

class TextLog {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Standard error.
  TextLog();
  explicit TextLog(Sink sink);

  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const;
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kError, msg, attrs);
  }

  // One line (with its line break).
  static std::string Format(std::chrono::system_clock::time_point t, LogLevel level, std::string_view msg,
                            std::initializer_list<LogAttr> attrs);

 private:
  std::shared_ptr<Sink> sink_;
};

}  // namespace ambertide::tray::log
