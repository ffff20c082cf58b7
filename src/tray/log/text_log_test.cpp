#include "tray/log/text_log.h"

#include <gtest/gtest.h>

#include "base/time.h"

namespace ambertide::tray::log {
namespace {

TEST(TextLogTest, FormatsKeyValueLinesAndQuotesHostileValues) {
  auto t = *ParseRFC3339("2025-03-07T13:25:01.5Z");
  EXPECT_EQ(TextLog::Format(t, LogLevel::kInfo, "event",
                            {{"app", "ChatGPT"}, {"kind", "masked"}, {"delay_ms", 12}}),
            "time=2025-03-07T13:25:01.5Z level=INFO msg=event app=ChatGPT kind=masked delay_ms=12\n");
  EXPECT_EQ(TextLog::Format(t, LogLevel::kError, "window", {{"error", "a b\nlevel=ERROR"}, {"x", ""}}),
            "time=2025-03-07T13:25:01.5Z level=ERROR msg=window error=\"a b\\nlevel=ERROR\" x=\"\"\n");
}

TEST(TextLogTest, DropsDebugLines) {
  std::string got;
  TextLog log([&](std::string_view line) { got += line; });
  log.Log(LogLevel::kDebug, "noise");
  EXPECT_EQ(got, "");
  log.Warn("notification", {{"error", "x"}});
  EXPECT_NE(got.find("level=WARN msg=notification error=x\n"), std::string::npos) << got;
}

}  // namespace
}  // namespace ambertide::tray::log
