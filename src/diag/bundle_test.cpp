#include "diag/bundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_read.h"
#include "diag/zip.h"
#include "securedir/test_dir.h"

namespace ambertide::diag {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kKey = "at_secret_device_key_99";

SystemTime Now() { return *ParseRFC3339("2026-03-05T12:00:00Z"); }

std::string Line(SystemTime t, std::string_view msg, std::string_view extra = "") {
  std::string line =
      R"({"time":")" + FormatRFC3339Nano(t) + R"(","level":"INFO","msg":")" + std::string(msg) + "\"";
  if (!extra.empty()) line += "," + std::string(extra);
  return line + "}\n";
}

Result<std::vector<platform::InterfaceSummary>> FakeInterfaces() {
  return std::vector<platform::InterfaceSummary>{
      {.name = "lo", .up = true, .loopback = true, .ipv4 = true, .ipv6 = true},
      {.name = "eth0", .up = true, .ipv4 = true, .ipv6 = false},
      {.name = "wlan0", .up = false, .ipv4 = false, .ipv6 = true},
  };
}

BundleInput Input(const TestDir& dir) {
  return BundleInput{
      .status_json = R"({"version":"1.0.0","managed":true,"end_user_messages":{"x":"y"},"checks":[]})",
      .steered_hosts = {"api.openai.com", "*.ai.example"},
      .listen = "127.0.0.1:3129",
      .log_file = dir.path() / "agent.log",
      .scrubber = Scrubber({std::string(kKey)}),
      .now = Now(),
      .interfaces = FakeInterfaces,
  };
}

std::vector<ZipEntry> Unzip(const std::string& zip) {
  auto entries = ReadZip(zip);
  EXPECT_TRUE(entries) << entries.error().text();
  return entries.value_or(std::vector<ZipEntry>{});
}

TEST(BundleTest, ReadmeIsTheFixedText) {
  EXPECT_EQ(kReadme.size(), 425u);
  EXPECT_EQ(std::count(kReadme.begin(), kReadme.end(), '\n'), 8);
  EXPECT_TRUE(kReadme.starts_with("Ambertide diagnostics\n\ndiagnostics.json  the agent's"));
  EXPECT_TRUE(kReadme.ends_with("URLs are cut to their scheme and host.\n"));
}

TEST(BundleTest, ThreeDeflatedEntriesInOrderWithTheBundleTime) {
  TestDir dir;
  WriteAll(dir.path() / "agent.log", Line(Now() - 1h, "started"));
  auto zip = Build(Input(dir));
  ASSERT_TRUE(zip) << zip.error().text();
  auto entries = Unzip(*zip);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "README.txt");
  EXPECT_EQ(entries[1].name, "diagnostics.json");
  EXPECT_EQ(entries[2].name, "logs/agent.log");
  EXPECT_EQ(entries[0].data, kReadme);
  for (const auto& e : entries) {
    EXPECT_TRUE(e.deflated) << e.name;
    // Zip stores local time in two-second steps.
    EXPECT_LE(std::chrono::abs(e.modified - Now()), 2s) << e.name;
  }
}

TEST(BundleTest, SummaryKeysSortedTwoSpaceIndentNoLoopbackNoAddresses) {
  TestDir dir;
  auto summary = Summary(Input(dir), Now());
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(*summary,
            "{\n"
            "  \"arch\": \"amd64\",\n"
            "  \"generated_at\": \"2026-03-05T12:00:00Z\",\n"
            "  \"listen\": \"127.0.0.1:3129\",\n"
            "  \"network\": [\n"
            "    {\n"
            "      \"name\": \"eth0\",\n"
            "      \"up\": true,\n"
            "      \"ipv4\": true,\n"
            "      \"ipv6\": false\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"wlan0\",\n"
            "      \"up\": false,\n"
            "      \"ipv4\": false,\n"
            "      \"ipv6\": true\n"
            "    }\n"
            "  ],\n"
            "  \"os\": \"windows\",\n"
            "  \"status\": {\n"
            "    \"version\": \"1.0.0\",\n"
            "    \"managed\": true,\n"
            "    \"checks\": []\n"
            "  },\n"
            "  \"steered_hosts\": [\n"
            "    \"api.openai.com\",\n"
            "    \"*.ai.example\"\n"
            "  ]\n"
            "}");
}

TEST(BundleTest, StatusThatIsNotJsonFails) {
  TestDir dir;
  BundleInput in = Input(dir);
  in.status_json = "{not json";
  auto zip = Build(in);
  ASSERT_FALSE(zip);
  EXPECT_THAT(zip.error().text(), ::testing::StartsWith("diag: status: "));
}

TEST(BundleTest, OnlyTheLastDayOfTheLogWithUnreadableLinesKept) {
  TestDir dir;
  std::string log = Line(Now() - 25h, "too_old") + Line(Now() - 24h, "just_in") + "plain text line\n" +
                    R"({"time":"yesterday","msg":"bad_time"})" + "\n" + Line(Now() - 1min, "recent") +
                    "no final line feed";
  WriteAll(dir.path() / "agent.log", log);
  auto zip = Build(Input(dir));
  ASSERT_TRUE(zip) << zip.error().text();
  std::string got = Unzip(*zip)[2].data;
  EXPECT_EQ(got, Line(Now() - 24h, "just_in") + "plain text line\n" +
                     R"({"time":"yesterday","msg":"bad_time"})" + "\n" + Line(Now() - 1min, "recent") +
                     "no final line feed\n");
}

TEST(BundleTest, WithoutLogFileTheRingIsUsed) {
  TestDir dir;
  LogRing ring;
  ring.Write(Line(Now() - 2h, "from_ring"));
  ring.Write(Line(Now() - 30h, "old_ring"));
  BundleInput in = Input(dir);
  in.ring = &ring;
  auto zip = Build(in);
  ASSERT_TRUE(zip);
  EXPECT_EQ(Unzip(*zip)[2].data, Line(Now() - 2h, "from_ring"));

  WriteAll(dir.path() / "agent.log", "");  // an empty file gives nothing either
  zip = Build(in);
  ASSERT_TRUE(zip);
  EXPECT_EQ(Unzip(*zip)[2].data, Line(Now() - 2h, "from_ring"));

  WriteAll(dir.path() / "agent.log", Line(Now() - 1h, "from_file"));
  zip = Build(in);
  ASSERT_TRUE(zip);
  EXPECT_EQ(Unzip(*zip)[2].data, Line(Now() - 1h, "from_file"));
}

TEST(BundleTest, LogTailIsTheLast16MiBFromALineBoundary) {
  TestDir dir;
  // 20 MB of lines of 100 bytes each, numbered, every one within the last day.
  std::string log;
  std::string pad(100 - 1 - 8, 'x');
  int n = 0;
  while (log.size() < 20'000'000) {
    std::string num = std::to_string(100000000 + n++).substr(1);
    log += num + pad + "\n";
  }
  WriteAll(dir.path() / "agent.log", log);
  std::string tail = ReadLogTail(dir.path() / "agent.log");
  EXPECT_LE(tail.size(), kMaxLogTail);
  EXPECT_GT(tail.size(), kMaxLogTail - 100);
  EXPECT_EQ(tail.size() % 100, 0u) << "starts at a line boundary";
  EXPECT_TRUE(log.ends_with(tail));
  // A file of exactly the limit is read whole.
  WriteAll(dir.path() / "small.log", "partial first line kept\n");
  EXPECT_EQ(ReadLogTail(dir.path() / "small.log", 24), "partial first line kept\n");
  EXPECT_EQ(ReadLogTail(dir.path() / "small.log", 23), "");
  EXPECT_EQ(ReadLogTail(dir.path() / "missing.log"), "");
}

TEST(BundleTest, BudgetDropsTheOldestLines) {
  std::string log = "aaaa\nbbbb\ncccc\n";
  EXPECT_EQ(RecentLines(log, Now(), 10), "bbbb\ncccc\n");
  EXPECT_EQ(RecentLines(log, Now(), 9), "cccc\n");
  EXPECT_EQ(RecentLines(log, Now(), 15), log);
}

TEST(BundleTest, PlantedSecretsNeverReachTheBundle) {
  TestDir dir;
  std::string log = Line(Now() - 1h, "enrolled", R"("key":"at_secret_device_key_99")") +
                    Line(Now() - 1h, "policy_sync",
                         R"("error":"get \"https://platform.example/agent/v1/policy?device=abc\": EOF")") +
                    Line(Now() - 1h, "other_key", R"("note":"rotated to at_other_key_material")") +
                    Line(Now() - 1h, "header", R"("auth":"Bearer opaque-bearer-value-123")") +
                    Line(Now() - 1h, "member", R"("refresh_token":"opaque-refresh-value")") +
                    Line(Now() - 1h, "proxy", R"("upstream":"http://user:p4ssw0rd@corp-proxy:3128/")");
  WriteAll(dir.path() / "agent.log", log);
  BundleInput in = Input(dir);
  in.status_json = R"({"server":"https://platform.example/tenant/path?x=1","key":"at_secret_device_key_99"})";
  auto zip = Build(in);
  ASSERT_TRUE(zip);
  for (const auto& e : Unzip(*zip)) {
    for (std::string_view planted : {"secret_device_key", "other_key_material", "/agent/v1", "device=abc",
                                     "opaque-bearer", "opaque-refresh", "p4ssw0rd", "/tenant", "x=1"}) {
      EXPECT_THAT(e.data, Not(HasSubstr(std::string(planted)))) << e.name;
    }
  }
  std::string got = Unzip(*zip)[2].data;
  EXPECT_THAT(got, HasSubstr(R"("key":"[redacted]")"));
  EXPECT_THAT(got, HasSubstr(R"(https://platform.example\": EOF)"));
  EXPECT_THAT(got, HasSubstr("at_[redacted]"));
  EXPECT_THAT(Unzip(*zip)[1].data, HasSubstr(R"("server": "https://platform.example")"));
}

TEST(BundleTest, ArchiveOverTheLimitFails) {
  TestDir dir;
  WriteAll(dir.path() / "agent.log", Line(Now() - 1h, "started"));
  BundleInput in = Input(dir);
  EXPECT_EQ(in.max_bytes, 20971520u);
  auto fits = Build(in);
  ASSERT_TRUE(fits);
  in.max_bytes = fits->size();
  EXPECT_TRUE(Build(in)) << "exactly the limit is fine";
  in.max_bytes = fits->size() - 1;
  auto zip = Build(in);
  ASSERT_FALSE(zip);
  EXPECT_EQ(zip.error().text(), "diag: bundle is " + std::to_string(fits->size()) + " bytes");
}

}  // namespace
}  // namespace ambertide::diag
