// Structured logging: one JSON object per line with "time", "level", "msg" and then the event's attributes
// in the order given. Lines go to standard error (or another sink) and to an in-memory ring of recent lines
// that diagnostics read.
#pragma once

#include <concepts>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace ambertide {

// One attribute value: null, bool, integer, number or text. Errors log as their text.
class LogValue {
 public:
  LogValue(std::nullptr_t) : v_(nullptr) {}  // NOLINT
  LogValue(bool b) : v_(b) {}                 // NOLINT
  template <std::signed_integral I>
    requires(!std::same_as<I, bool>)
  LogValue(I i) : v_(static_cast<int64_t>(i)) {}  // NOLINT
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
  LogValue(U u) : v_(static_cast<uint64_t>(u)) {}  // NOLINT
  LogValue(double d) : v_(d) {}                       // NOLINT
  LogValue(const char* s) : v_(std::string(s)) {}     // NOLINT
  LogValue(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  LogValue(std::string s) : v_(std::move(s)) {}         // NOLINT
  LogValue(const Error& e) : v_(e.text()) {}            // NOLINT

  using Variant = std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string>;
  const Variant& get() const { return v_; }

 private:
  Variant v_;
};

struct LogAttr {
  std::string key;
  LogValue value;
};

enum class LogLevel { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
std::string_view LevelName(LogLevel l);

// The ring of recent log records kept in memory for diagnostics bundles: one entry per record, at most
// max_bytes in total. A new record that pushes the total above the bound drops the oldest records until it
// fits, but the newest record is always kept. Safe for concurrent use.
class LogRing {
 public:
  static constexpr size_t kDefaultMaxBytes = 4194304;  // 4 MiB

  explicit LogRing(size_t max_bytes = kDefaultMaxBytes) : max_bytes_(max_bytes) {}
  void Add(std::string line);
  void Write(std::string_view record) { Add(std::string(record)); }
  std::vector<std::string> Lines() const;
  // All records joined, oldest first.
  std::string Snapshot() const;
  size_t Bytes() const;

 private:
  size_t max_bytes_;
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
  size_t bytes_ = 0;
};

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;  // receives each line with its line break
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Standard error and a new ring, threshold info.
  Logger();
  // A custom sink (tests, files); the ring is still kept.
  explicit Logger(Sink sink, LogLevel threshold = LogLevel::kInfo);

  // The standard error sink of the default logger, for composing with other sinks.
  static void Stderr(std::string_view line);

  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kError, msg, attrs);
  }

  // A logger that shares the sinks and adds attrs before each line's own attributes.
  Logger With(std::initializer_list<LogAttr> attrs) const;

  const std::shared_ptr<LogRing>& ring() const { return state_->ring; }
  void SetClock(Clock clock) { state_->clock = std::move(clock); }

  // Renders one line (with its line break); exposed so that other writers can log in the same format.
  static std::string Format(std::chrono::system_clock::time_point t, LogLevel level, std::string_view msg,
                            const std::vector<LogAttr>& prefix, std::initializer_list<LogAttr> attrs);

 private:
  struct State {
    Sink sink;
    LogLevel threshold = LogLevel::kInfo;
    std::shared_ptr<LogRing> ring;
    Clock clock;
    std::mutex mu;
  };
  std::shared_ptr<State> state_;
  std::vector<LogAttr> prefix_;
};

}  // namespace ambertide
