#include "base/logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace ambertide {
namespace {

using namespace std::chrono;

system_clock::time_point FixedTime() {
  return time_point_cast<system_clock::duration>(sys_days{year{2026} / 12 / 15} + 3h + 55min + 39s + 120ms);
}

class LoggerTest : public ::testing::Test {
 protected:
  Logger Make(LogLevel threshold = LogLevel::kInfo) {
    Logger log([this](std::string_view line) { lines_.emplace_back(line); }, threshold);
    log.SetClock(FixedTime);
    return log;
  }
  std::vector<std::string> lines_;
};

TEST_F(LoggerTest, LineFormat) {
  Logger log = Make();
  log.Info("tunnel_closed", {{"host", "api.example.com"},
                             {"port", 443},
                             {"bytes", uint64_t{18446744073709551615u}},
                             {"ok", true},
                             {"ratio", 1.5},
                             {"none", nullptr},
                             {"error", Error("dial: refused")},
                             {"view", std::string_view("a\"b<")}});
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(
      lines_[0],
      R"({"time":"2026-12-15T03:55:39.12Z","level":"INFO","msg":"tunnel_closed","host":"api.example.com",)"
      R"("port":443,"bytes":18446744073709551615,"ok":true,"ratio":1.5,"none":null,)"
      R"("error":"dial: refused","view":"a\"b<"})"
      "\n");
}

TEST_F(LoggerTest, LevelsAndThreshold) {
  Logger log = Make();
  log.Debug("dropped");
  log.Info("i");
  log.Warn("w");
  log.Error("e");
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_NE(lines_[0].find(R"("level":"INFO","msg":"i"})"), std::string::npos) << lines_[0];
  EXPECT_NE(lines_[1].find(R"("level":"WARN","msg":"w"})"), std::string::npos) << lines_[1];
  EXPECT_NE(lines_[2].find(R"("level":"ERROR","msg":"e"})"), std::string::npos) << lines_[2];
  EXPECT_EQ(log.ring()->Lines(), lines_) << "dropped lines are not kept either";

  lines_.clear();
  Logger verbose = Make(LogLevel::kDebug);
  verbose.Debug("d", {{"k", 1}});
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], R"({"time":"2026-12-15T03:55:39.12Z","level":"DEBUG","msg":"d","k":1})"
                       "\n");

  lines_.clear();
  Logger quiet = Make(LogLevel::kError);
  quiet.Warn("w");
  quiet.Error("e");
  EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(LoggerTest, WithAddsAttributesBeforeEachLinesOwn) {
  Logger log = Make();
  Logger sup = log.With({{"component", "supervisor"}});
  Logger deeper = sup.With({{"child", 2}});
  deeper.Info("child_started", {{"pid", 42}});
  log.Info("plain");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0], R"({"time":"2026-12-15T03:55:39.12Z","level":"INFO","msg":"child_started",)"
                       R"("component":"supervisor","child":2,"pid":42})"
                       "\n");
  EXPECT_EQ(lines_[1].find("component"), std::string::npos) << "the parent logger is unchanged";
  EXPECT_EQ(log.ring(), deeper.ring());
  EXPECT_EQ(log.ring()->Lines(), lines_);
}

TEST(LogRingTest, KeepsTheLatestLinesWithinItsBytes) {
  LogRing ring(15);  // three lines of five bytes
  for (int i = 1; i <= 5; ++i) ring.Add("line" + std::to_string(i));
  EXPECT_EQ(ring.Lines(), (std::vector<std::string>{"line3", "line4", "line5"}));
  EXPECT_EQ(ring.Snapshot(), "line3line4line5");
  EXPECT_EQ(ring.Bytes(), 15u);
  ring.Write("123456");  // as many of the oldest go as needed
  EXPECT_EQ(ring.Snapshot(), "line5123456");
  ring.Write("abcd");
  EXPECT_EQ(ring.Snapshot(), "line5123456abcd");
}

TEST(LogRingTest, TheNewestRecordIsKeptEvenWhenAloneItIsTooLarge) {
  LogRing ring(8);
  ring.Write("abc");
  ring.Write(std::string(20, 'x'));
  EXPECT_EQ(ring.Lines(), (std::vector<std::string>{std::string(20, 'x')}));
  ring.Write("de");
  EXPECT_EQ(ring.Snapshot(), "de");
}

TEST(LogRingTest, DefaultBoundIsFourMebibytes) {
  LogRing ring;
  std::string record(1024, 'r');
  for (int i = 0; i < 4096 + 10; ++i) ring.Write(record);
  EXPECT_EQ(ring.Bytes(), 4194304u);
  EXPECT_EQ(ring.Lines().size(), 4096u);
}

TEST(LoggerFormatTest, PrefixThenAttributes) {
  EXPECT_EQ(Logger::Format(FixedTime(), LogLevel::kWarn, "m\n", {{"a", 1}}, {{"b", false}}),
            R"({"time":"2026-12-15T03:55:39.12Z","level":"WARN","msg":"m\n","a":1,"b":false})"
            "\n");
}

}  // namespace
}  // namespace ambertide
