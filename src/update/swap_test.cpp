#include "update/swap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "platform/testing/test_env.h"
#include "securedir/test_dir.h"

namespace ambertide::update {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr std::string_view kOld = "1.0.0";
constexpr std::string_view kNew = "2.0.0";

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The real file system until a number of changes were made; after that nothing more changes, as if the
// process had stopped there.
class StoppingFiles : public FileOps {
 public:
  explicit StoppingFiles(int budget) : budget_(budget) {}

  bool Exists(const fs::path& p) override { return RealFiles().Exists(p); }
  Result<std::optional<std::string>> Read(const fs::path& p) override { return RealFiles().Read(p); }
  std::vector<std::string> List(const fs::path& dir) override { return RealFiles().List(dir); }
  Status Write(const fs::path& p, std::string_view data, unsigned mode) override {
    if (!Spend()) return Fail("stopped");
    return RealFiles().Write(p, data, mode);
  }
  Status Rename(const fs::path& from, const fs::path& to) override {
    if (!Spend()) return Fail("stopped");
    return RealFiles().Rename(from, to);
  }
  Status Link(const fs::path& from, const fs::path& to) override {
    if (!Spend()) return Fail("stopped");
    return RealFiles().Link(from, to);
  }
  Status Remove(const fs::path& p) override {
    if (!Spend()) return Fail("stopped");
    return RealFiles().Remove(p);
  }
  bool stopped() const { return stopped_; }

 private:
  bool Spend() {
    if (budget_ <= 0) {
      stopped_ = true;
      return false;
    }
    --budget_;
    return true;
  }
  int budget_;
  bool stopped_ = false;
};

class SwapTest : public ::testing::Test {
 protected:
  SwapTest() : paths_(dir_.path() / "ambertide-agent") {
    dir_.Write("ambertide-agent", kOld);
    dir_.Write("ambertide-agent.new", kNew);
  }

  // The version "running" after a start is what the executable's name holds.
  std::string Running() const { return ReadText(paths_.binary); }
  std::optional<Pending> PendingRecord() const {
    if (!fs::exists(paths_.pending)) return std::nullopt;
    auto p = DecodePending(ReadText(paths_.pending));
    EXPECT_TRUE(p) << p.error().text();
    return p ? std::optional<Pending>(*p) : std::nullopt;
  }
  std::vector<std::string> Failed() const {
    auto f = ReadFailed(RealFiles(), paths_);
    EXPECT_TRUE(f) << f.error().text();
    return f.value_or(std::vector<std::string>{});
  }
  StartCheck Start() { return OnStart(paths_.binary, Running()); }

  TestDir dir_;
  Paths paths_;
};

TEST_F(SwapTest, SwapKeepsThePreviousAndRecordsTheInstallation) {
  dir_.Write("ambertide-agent.prev", "0.9.0");
  ASSERT_TRUE(Swap(RealFiles(), paths_.binary, kOld, kNew, 1234));
  EXPECT_EQ(Running(), kNew);
  EXPECT_EQ(ReadText(paths_.prev), kOld);
  EXPECT_EQ(ReadText(paths_.PrevOld(1234)), "0.9.0");
  EXPECT_FALSE(fs::exists(paths_.staged));
  EXPECT_EQ(PendingRecord(), (Pending{"1.0.0", "2.0.0", 0}));
  EXPECT_EQ(ReadText(paths_.pending), R"({"from":"1.0.0","to":"2.0.0","attempts":0})");
  if (platform::testing::kHasModeBits) {
    EXPECT_EQ(fs::status(paths_.pending).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(SwapTest, FailedSwapLeavesTheExecutableAndNoRecord) {
  fs::remove(paths_.staged);
  auto st = Swap(RealFiles(), paths_.binary, kOld, kNew, 1);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), ::testing::StartsWith("rename "));
  EXPECT_EQ(Running(), kOld);
  EXPECT_FALSE(fs::exists(paths_.pending));
  EXPECT_FALSE(fs::exists(paths_.prev));
}

TEST_F(SwapTest, TwoStartsAndAMinuteConfirm) {
  ASSERT_TRUE(Swap(RealFiles(), paths_.binary, kOld, kNew, 1));
  for (int64_t attempt : {1, 2}) {
    auto s = Start();
    EXPECT_FALSE(s.rolled_back);
    EXPECT_FALSE(s.error) << s.error->text();
    EXPECT_EQ(PendingRecord(), (Pending{"1.0.0", "2.0.0", attempt}));
  }
  ASSERT_TRUE(Commit(paths_.binary, kNew));
  EXPECT_FALSE(fs::exists(paths_.pending));
  auto s = Start();
  EXPECT_FALSE(s.rolled_back);
  EXPECT_EQ(Running(), kNew);
  EXPECT_TRUE(Failed().empty());
}

TEST_F(SwapTest, ThirdUnconfirmedStartRollsBack) {
  ASSERT_TRUE(Swap(RealFiles(), paths_.binary, kOld, kNew, 1));
  EXPECT_FALSE(Start().rolled_back);
  EXPECT_FALSE(Start().rolled_back);
  auto s = Start();
  EXPECT_TRUE(s.rolled_back);
  EXPECT_FALSE(s.error) << s.error->text();
  EXPECT_EQ(Running(), kOld);
  EXPECT_EQ(ReadText(paths_.failed), kNew);
  EXPECT_FALSE(fs::exists(paths_.prev));
  EXPECT_FALSE(fs::exists(paths_.pending));
  EXPECT_THAT(Failed(), ElementsAre("2.0.0"));
  EXPECT_EQ(ReadText(paths_.failed_list), R"(["2.0.0"])");
  // The previous version starts normally afterwards.
  auto after = Start();
  EXPECT_FALSE(after.rolled_back);
  EXPECT_FALSE(after.error);
}

TEST_F(SwapTest, RollbackAddsToTheFailedVersions) {
  dir_.Write("update-failed.json", R"(["1.5.0"])");
  ASSERT_TRUE(Swap(RealFiles(), paths_.binary, kOld, kNew, 1));
  dir_.Write("update-pending.json", R"({"from":"1.0.0","to":"2.0.0","attempts":2})");
  EXPECT_TRUE(Start().rolled_back);
  EXPECT_THAT(Failed(), ElementsAre("1.5.0", "2.0.0"));
}

TEST_F(SwapTest, RollbackWithoutPreviousLeavesEverything) {
  dir_.Write("update-pending.json", R"({"from":"1.0.0","to":"1.0.0","attempts":2})");
  auto s = Start();
  EXPECT_FALSE(s.rolled_back);
  ASSERT_TRUE(s.error);
  EXPECT_THAT(s.error->text(), ::testing::StartsWith("update: rollback: "));
  EXPECT_EQ(Running(), kOld);
  EXPECT_TRUE(fs::exists(paths_.pending));
  EXPECT_TRUE(Failed().empty());
}

TEST_F(SwapTest, RecordOfAnotherVersionIsDropped) {
  dir_.Write("update-pending.json", R"({"from":"1.0.0","to":"2.0.0","attempts":2})");
  dir_.Write("ambertide-agent.prev", "0.9.0");
  auto s = Start();
  EXPECT_FALSE(s.rolled_back);
  EXPECT_FALSE(s.error);
  EXPECT_FALSE(fs::exists(paths_.pending));
  EXPECT_EQ(Running(), kOld);
  EXPECT_TRUE(Failed().empty());
}

TEST_F(SwapTest, UnreadableRecordIsAnErrorAndChangesNothing) {
  dir_.Write("update-pending.json", "{not json");
  auto s = Start();
  EXPECT_FALSE(s.rolled_back);
  ASSERT_TRUE(s.error);
  EXPECT_THAT(s.error->text(), ::testing::StartsWith("update-pending.json: "));
  EXPECT_EQ(ReadText(paths_.pending), "{not json");
}

TEST_F(SwapTest, StartRemovesPushedAsidePreviousesAndStagedLeftovers) {
  dir_.Write("ambertide-agent.prev-1700000000000000000.old", "a");
  dir_.Write("ambertide-agent.prev-5.old", "b");
  dir_.Write("ambertide-agent.prev", "keep");
  dir_.Write("other.prev-5.old", "keep");
  dir_.Write("ambertide-agent.prev-5.older", "keep");
  Start();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
  EXPECT_THAT(names, UnorderedElementsAre("ambertide-agent", "ambertide-agent.prev", "other.prev-5.old",
                                          "ambertide-agent.prev-5.older"));
}

TEST_F(SwapTest, CommitRemovesOnlyTheRecordOfTheRunningVersion) {
  EXPECT_TRUE(Commit(paths_.binary, kOld)) << "no record";
  dir_.Write("update-pending.json", R"({"from":"1.0.0","to":"2.0.0","attempts":0})");
  EXPECT_TRUE(Commit(paths_.binary, kOld));
  EXPECT_TRUE(fs::exists(paths_.pending)) << "an installation whose restart is still to come";
  EXPECT_TRUE(Commit(paths_.binary, kNew));
  EXPECT_FALSE(fs::exists(paths_.pending));
  dir_.Write("update-pending.json", "garbage");
  EXPECT_TRUE(Commit(paths_.binary, kNew));
  EXPECT_FALSE(fs::exists(paths_.pending));
}

// A stop after every number of changes a swap makes, then starts of whatever the executable's name holds.
TEST_F(SwapTest, StopAtAnyStepOfASwapRecovers) {
  for (int budget = 0; budget <= 5; ++budget) {
    SCOPED_TRACE("stopped after " + std::to_string(budget) + " changes");
    TestDir dir;
    Paths p(dir.path() / "ambertide-agent");
    dir.Write("ambertide-agent", kOld);
    dir.Write("ambertide-agent.new", kNew);
    dir.Write("ambertide-agent.prev", "0.9.0");
    StoppingFiles ops(budget);
    auto st = Swap(ops, p.binary, kOld, kNew, 77);
    EXPECT_EQ(st.has_value(), !ops.stopped());

    std::string running = ReadText(p.binary);
    ASSERT_TRUE(running == kOld || running == kNew) << running;
    auto first = OnStart(p.binary, running);
    EXPECT_FALSE(first.rolled_back);
    EXPECT_FALSE(first.error) << first.error->text();
    EXPECT_FALSE(fs::exists(p.staged));
    if (running == kOld) {
      // The swap never took effect: no record is left to roll anything back later.
      EXPECT_FALSE(fs::exists(p.pending));
      continue;
    }
    // The new version runs: it is watched, and the previous one is there to go back to.
    ASSERT_TRUE(fs::exists(p.pending));
    EXPECT_EQ(ReadText(p.prev), kOld);
    EXPECT_FALSE(OnStart(p.binary, kNew).rolled_back);
    EXPECT_TRUE(OnStart(p.binary, kNew).rolled_back);
    EXPECT_EQ(ReadText(p.binary), kOld);
    auto failed = ReadFailed(RealFiles(), p);
    ASSERT_TRUE(failed);
    EXPECT_THAT(*failed, ElementsAre("2.0.0"));
  }
}

// A stop after every number of changes a rollback makes, then further starts.
TEST_F(SwapTest, StopAtAnyStepOfARollbackRecovers) {
  for (int budget = 0; budget <= 8; ++budget) {
    SCOPED_TRACE("stopped after " + std::to_string(budget) + " changes");
    TestDir dir;
    Paths p(dir.path() / "ambertide-agent");
    dir.Write("ambertide-agent", kOld);
    dir.Write("ambertide-agent.new", kNew);
    dir.Write("ambertide-agent.prev-3.old", "0.8.0");
    ASSERT_TRUE(Swap(RealFiles(), p.binary, kOld, kNew, 1));
    ASSERT_FALSE(OnStart(p.binary, kNew).rolled_back);
    ASSERT_FALSE(OnStart(p.binary, kNew).rolled_back);

    StoppingFiles ops(budget);
    auto third = OnStart(p.binary, kNew, ops);
    if (ops.stopped()) {
      EXPECT_FALSE(third.rolled_back && !third.error);
    }

    // Further starts of whatever the executable's name holds, as the service would make them.
    for (int start = 0; start < 4; ++start) {
      std::string running = ReadText(p.binary);
      ASSERT_TRUE(running == kOld || running == kNew) << running;
      OnStart(p.binary, running);
    }
    EXPECT_EQ(ReadText(p.binary), kOld);
    EXPECT_FALSE(fs::exists(p.pending));
    auto failed = ReadFailed(RealFiles(), p);
    ASSERT_TRUE(failed);
    EXPECT_THAT(*failed, ElementsAre("2.0.0"));
  }
}

// A release that crashes before its start check: whoever started it counts the start, and the third such
// start rolls back; a start that counted itself, or a run without a pending installation, is left alone.
TEST_F(SwapTest, StartsThatNeverReachedTheStartCheckAreCountedAndRollBack) {
  EXPECT_EQ(PendingAttempts(paths_.binary), std::nullopt);
  EXPECT_FALSE(CountFailedStart(paths_.binary, std::nullopt).rolled_back);
  ASSERT_TRUE(Swap(RealFiles(), paths_.binary, kOld, kNew, 1));
  for (int64_t attempt : {1, 2}) {
    auto before = PendingAttempts(paths_.binary);
    auto s = CountFailedStart(paths_.binary, before);
    EXPECT_FALSE(s.rolled_back);
    EXPECT_FALSE(s.error) << s.error->text();
    EXPECT_EQ(PendingAttempts(paths_.binary), attempt);
  }
  auto s = CountFailedStart(paths_.binary, PendingAttempts(paths_.binary));
  EXPECT_TRUE(s.rolled_back);
  EXPECT_EQ(Running(), kOld);
  EXPECT_THAT(Failed(), ElementsAre("2.0.0"));
  EXPECT_FALSE(fs::exists(paths_.pending));
}

TEST_F(SwapTest, AStartThatCountedItselfIsNotCountedAgain) {
  ASSERT_TRUE(Swap(RealFiles(), paths_.binary, kOld, kNew, 1));
  auto before = PendingAttempts(paths_.binary);
  EXPECT_FALSE(Start().rolled_back);  // the new release's own start check
  auto s = CountFailedStart(paths_.binary, before);
  EXPECT_FALSE(s.rolled_back);
  EXPECT_EQ(PendingRecord(), (Pending{"1.0.0", "2.0.0", 1}));
}

TEST(PendingTest, RoundTrips) {
  Pending p{"1.0.0", "1.1.0-rc.1", 2};
  auto back = DecodePending(EncodePending(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
  EXPECT_FALSE(DecodePending(R"({"from":"1","to":"2","attempts":"1"})"));
  EXPECT_FALSE(DecodePending(R"([])"));
}

TEST(FailedListTest, RoundTripsAndRefusesOtherShapes) {
  auto back = DecodeFailed(EncodeFailed({"1.2.3", "v2.0.0"}));
  ASSERT_TRUE(back);
  EXPECT_THAT(*back, ElementsAre("1.2.3", "v2.0.0"));
  EXPECT_FALSE(DecodeFailed(R"({"versions":[]})"));
  EXPECT_FALSE(DecodeFailed(R"(["1.2.3", 4])"));
}

}  // namespace
}  // namespace ambertide::update
