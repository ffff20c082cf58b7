#include "base/logger.h"


#include <cstdio>

#include "base/json_writer.h"
#include "base/time.h"

namespace ambertide {

std::string_view LevelName(LogLevel l) {
  switch (l) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  return "INFO";
}

void LogRing::Add(std::string line) {
  std::lock_guard lock(mu_);
  bytes_ += line.size();
  lines_.push_back(std::move(line));
  while (bytes_ > max_bytes_ && lines_.size() > 1) {
    bytes_ -= lines_.front().size();
    lines_.pop_front();
  }
}

std::vector<std::string> LogRing::Lines() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

std::string LogRing::Snapshot() const {
  std::lock_guard lock(mu_);
  std::string out;
  out.reserve(bytes_);
  for (const auto& l : lines_) out += l;
  return out;
}

size_t LogRing::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

namespace {
void WriteStderr(std::string_view line) {
  // One fwrite per line keeps concurrent lines whole.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void WriteAttr(json::Writer& w, const LogAttr& a) {
  w.Key(a.key);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.Int(v);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          w.Uint(v);
        } else if constexpr (std::is_same_v<T, double>) {
          w.Double(v);
        } else {
          w.String(v);
        }
      },
      a.value.get());
}
}  // namespace

Logger::Logger() : Logger(WriteStderr) {}

void Logger::Stderr(std::string_view line) { WriteStderr(line); }

Logger::Logger(Sink sink, LogLevel threshold) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
  state_->threshold = threshold;
  state_->ring = std::make_shared<LogRing>();
}

std::string Logger::Format(std::chrono::system_clock::time_point t, LogLevel level, std::string_view msg,
                           const std::vector<LogAttr>& prefix, std::initializer_list<LogAttr> attrs) {
  json::Writer w;
  w.BeginObject();
  w.Key("time").String(FormatRFC3339Nano(t));
  w.Key("level").String(LevelName(level));
  w.Key("msg").String(msg);
  for (const auto& a : prefix) WriteAttr(w, a);
  for (const auto& a : attrs) WriteAttr(w, a);
  w.EndObject();
  std::string line = w.Take();
  line += '\n';
  return line;
}

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  if (level < state_->threshold) return;
  auto now = state_->clock ? state_->clock() : std::chrono::system_clock::now();
  std::string line = Format(now, level, msg, prefix_, attrs);
  {
    std::lock_guard lock(state_->mu);
    if (state_->sink) state_->sink(line);
  }
  state_->ring->Add(std::move(line));
}

Logger Logger::With(std::initializer_list<LogAttr> attrs) const {
  Logger out = *this;
  out.prefix_.insert(out.prefix_.end(), attrs.begin(), attrs.end());
  return out;
}

}  // namespace ambertide
