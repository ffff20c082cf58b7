#include "diag/log_sinks.h"

#include <gtest/gtest.h>

#include "platform/testing/test_env.h"
#include "securedir/test_dir.h"

namespace ambertide::diag {
namespace {

TEST(TeeTest, EveryLineReachesBothSinks) {
  std::string a, b;
  Logger log(Tee([&](std::string_view l) { a += l; }, [&](std::string_view l) { b += l; }));
  log.Info("one");
  log.Debug("not_recorded");
  log.Warn("two");
  EXPECT_EQ(a, b);
  EXPECT_NE(a.find(R"("msg":"one")"), std::string::npos);
  EXPECT_NE(a.find(R"("msg":"two")"), std::string::npos);
  EXPECT_EQ(a.find("not_recorded"), std::string::npos);
  EXPECT_EQ(log.ring()->Snapshot(), a) << "the ring holds the same lines";
  // An empty half is skipped.
  std::string c;
  Tee(nullptr, [&](std::string_view l) { c += l; })("x\n");
  EXPECT_EQ(c, "x\n");
}

TEST(LogFileTest, RotatesOnlyAboveTenMiB) {
  TestDir dir;
  auto path = dir.path() / "agent.log";
  WriteAll(path, std::string(kRotateBytes, 'a'));
  ASSERT_TRUE(RotateLog(path));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "agent.log.1")) << "exactly 10 MiB stays";

  WriteAll(path, std::string(kRotateBytes + 1, 'b'));
  WriteAll(dir.path() / "agent.log.1", "older");
  auto file = LogFile::Open(path);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "agent.log.1"), kRotateBytes + 1) << "replaced";
  Logger log((*file)->Sink());
  log.Info("after_rotation");
  std::string now = ReadAll(path);
  EXPECT_NE(now.find(R"("msg":"after_rotation")"), std::string::npos) << now;
  EXPECT_EQ(now.back(), '\n');
  if (platform::testing::kHasModeBits) {
    EXPECT_EQ(Mode(path), 0600u);
  }
}

TEST(LogFileTest, MissingFileIsCreatedAndAppendedTo) {
  TestDir dir;
  auto path = dir.path() / "agent.log";
  EXPECT_TRUE(RotateLog(path));
  {
    auto file = LogFile::Open(path);
    ASSERT_TRUE(file);
    (*file)->Write("first\n");
  }
  auto again = LogFile::Open(path);
  ASSERT_TRUE(again);
  (*again)->Write("second\n");
  EXPECT_EQ(ReadAll(path), "first\nsecond\n");
  EXPECT_FALSE(LogFile::Open(dir.path() / "no" / "agent.log"));
}

}  // namespace
}  // namespace ambertide::diag
