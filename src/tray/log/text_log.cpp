#include "tray/log/text_log.h"

#include <unistd.h>

#include <cstdio>

#include "base/json_writer.h"
#include "base/strings.h"
#include "base/time.h"

namespace ambertide::tray::log {
namespace {

bool NeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f || c >= 0x80) return true;
  }
  return false;
}

void AppendValue(std::string& out, const LogValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          out += json::FormatDouble(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += NeedsQuotes(x) ? Quote(x) : x;
        } else {
          out += std::to_string(x);
        }
      },
      v.get());
}

}  // namespace

TextLog::TextLog()
    : sink_(std::make_shared<Sink>([](std::string_view line) {
        // One write per line, so that lines of several processes sharing the stream do not mix.
        (void)!::write(2, line.data(), line.size());
      })) {}

TextLog::TextLog(Sink sink) : sink_(std::make_shared<Sink>(std::move(sink))) {}

std::string TextLog::Format(std::chrono::system_clock::time_point t, LogLevel level, std::string_view msg,
                            std::initializer_list<LogAttr> attrs) {
  std::string out = "time=" + FormatRFC3339Nano(t) + " level=" + std::string(LevelName(level)) + " msg=";
  out += NeedsQuotes(msg) ? Quote(msg) : std::string(msg);
  for (const auto& a : attrs) {
    out += ' ';
    out += NeedsQuotes(a.key) ? Quote(a.key) : a.key;
    out += '=';
    AppendValue(out, a.value);
  }
  out += '\n';
  return out;
}

void TextLog::Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  if (level < LogLevel::kInfo) return;
  (*sink_)(Format(std::chrono::system_clock::now(), level, msg, attrs));
}

}  // namespace ambertide::tray::log
