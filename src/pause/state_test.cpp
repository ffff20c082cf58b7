#include "pause/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/test_env.h"
#include "securedir/test_dir.h"

namespace ambertide::pause {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

class PauseStateTest : public ::testing::Test {
 protected:
  std::shared_ptr<pauseState> Open() {
    return openPause(dir_.path(), Logger([this](std::string_view l) { log_ += l; }), [this] { return now_; });
  }
  fs::path File() const { return dir_.path() / "pause.json"; }

  TestDir dir_;
  std::string log_;
  SystemTime now_ = *ParseRFC3339("2026-03-05T12:00:00Z");
};

TEST_F(PauseStateTest, FileMembersInOrderZeroTimeAndMode) {
  auto s = Open();
  ASSERT_TRUE(s->set(now_ + 60min + 500ms, "lunch demo"));
  EXPECT_EQ(ReadAll(File()), R"({"reason":"lunch demo","remote":false,"remote_seen":"0001-01-01T00:00:00Z",)"
                             R"("until":"2026-03-05T13:00:00.5Z"})");
  if (platform::testing::kHasModeBits) {
    EXPECT_EQ(Mode(File()), 0600u);
  }
  EXPECT_TRUE(s->Paused());
  auto a = s->Active(now_);
  EXPECT_TRUE(a.active);
  EXPECT_EQ(a.reason, "lunch demo");
  EXPECT_FALSE(a.remote);
  EXPECT_FALSE(s->Active(now_ + 60min + 500ms).active) << "ends at until";
}

TEST_F(PauseStateTest, SurvivesARestartAndTellsSo) {
  ASSERT_TRUE(Open()->set(now_ + 30min, "r"));
  auto again = Open();
  EXPECT_TRUE(again->Paused());
  EXPECT_THAT(log_, HasSubstr(R"("msg":"pause_restored","until":"2026-03-05T12:30:00Z","remote":false})"));
}

TEST_F(PauseStateTest, ExpiredPauseStaysInTheFileButIsNotActive) {
  ASSERT_TRUE(Open()->set(now_ + 5min, "r"));
  now_ += 10min;
  auto s = Open();
  EXPECT_FALSE(s->Paused());
  EXPECT_TRUE(fs::exists(File()));
  EXPECT_EQ(log_.find("pause_restored"), std::string::npos);
}

TEST_F(PauseStateTest, ResumeDeletesTheFileUnlessAnAdministratorPauseWasSeen) {
  auto s = Open();
  ASSERT_TRUE(s->set(now_ + 5min, "r"));
  ASSERT_TRUE(s->set(SystemTime{}, ""));
  EXPECT_FALSE(fs::exists(File()));
  ASSERT_TRUE(s->set(SystemTime{}, "")) << "a missing file is fine";

  auto r = s->applyRemote(now_ + 2h, "Paused by IT", false, now_);
  EXPECT_EQ(r.outcome, Outcome::kPausedByAdmin);
  ASSERT_TRUE(s->set(SystemTime{}, ""));
  ASSERT_TRUE(fs::exists(File())) << "remote_seen is kept";
  EXPECT_EQ(ReadAll(File()), R"({"reason":"","remote":false,"remote_seen":"2026-03-05T14:00:00Z",)"
                             R"("until":"0001-01-01T00:00:00Z"})");
}

TEST_F(PauseStateTest, AdministratorPauseIsAppliedOnce) {
  auto s = Open();
  SystemTime until = now_ + 2h;
  EXPECT_EQ(s->applyRemote(until, "Paused by IT", false, now_).outcome, Outcome::kPausedByAdmin);
  EXPECT_TRUE(s->Active(now_).remote);
  EXPECT_EQ(s->applyRemote(until, "Paused by IT", false, now_).outcome, Outcome::kNothing) << "same end time";
  ASSERT_TRUE(s->set(SystemTime{}, ""));  // the user resumes
  EXPECT_EQ(s->applyRemote(until, "Paused by IT", false, now_ + 1min).outcome, Outcome::kNothing)
      << "the same end time does not pause again";
  EXPECT_FALSE(s->Paused());
  EXPECT_EQ(s->applyRemote(until + 1h, "again", false, now_ + 1min).outcome, Outcome::kPausedByAdmin)
      << "a later time pauses again";
  EXPECT_EQ(s->Active(now_ + 2min).reason, "again");
}

TEST_F(PauseStateTest, AdministratorPauseOverridesAUserPause) {
  auto s = Open();
  ASSERT_TRUE(s->set(now_ + 10min, "mine"));
  EXPECT_EQ(s->applyRemote(now_ + 3h, "IT", false, now_).outcome, Outcome::kPausedByAdmin);
  auto a = s->Active(now_);
  EXPECT_TRUE(a.remote);
  EXPECT_EQ(a.until, now_ + 3h);
}

TEST_F(PauseStateTest, PastEndTimesAndResumesWithoutPauseChangeNothing) {
  auto s = Open();
  EXPECT_EQ(s->applyRemote(now_ - 1min, "IT", false, now_).outcome, Outcome::kNothing);
  EXPECT_EQ(s->applyRemote(now_, "IT", false, now_).outcome, Outcome::kNothing);
  EXPECT_EQ(s->applyRemote(std::nullopt, "", true, now_).outcome, Outcome::kNothing);
  EXPECT_FALSE(fs::exists(File()));
}

TEST_F(PauseStateTest, WithdrawnAdministratorPauseEndsButAUserPauseStays) {
  auto s = Open();
  ASSERT_TRUE(s->set(now_ + 10min, "mine"));
  EXPECT_EQ(s->applyRemote(std::nullopt, "", false, now_).outcome, Outcome::kNothing);
  EXPECT_TRUE(s->Paused());
  EXPECT_EQ(s->applyRemote(std::nullopt, "", true, now_).outcome, Outcome::kResumedByAdmin)
      << "an explicit resume ends a user pause too";
  EXPECT_FALSE(s->Paused());

  EXPECT_EQ(s->applyRemote(now_ + 1h, "IT", false, now_).outcome, Outcome::kPausedByAdmin);
  EXPECT_EQ(s->applyRemote(std::nullopt, "", false, now_ + 1min).outcome, Outcome::kResumedByAdmin);
  EXPECT_FALSE(s->Paused());
  EXPECT_EQ(s->Snapshot().remote_seen, now_ + 1h);
}

TEST_F(PauseStateTest, CorruptOrHostileFilesNeverPause) {
  for (std::string_view bad : {
           "{garbage",
           "[]",
           R"({"until":12})",
           R"({"until":"2026-03-05T12:30:00Z","remote":"yes"})",
           R"({"until":"9999-12-31T00:00:00Z","remote":true})",
           // A user pause of a year: no user can pause that long.
           R"({"reason":"x","remote":false,"until":"2027-03-05T12:00:00Z"})",
       }) {
    WriteAll(File(), bad);
    log_.clear();
    auto s = Open();
    EXPECT_FALSE(s->Paused()) << bad;
    EXPECT_THAT(log_, HasSubstr(R"("msg":"pause_state_unreadable")")) << bad;
  }
  // A readable administrator pause is honoured and logged.
  WriteAll(File(), R"({"reason":"Paused by IT","remote":true,"remote_seen":"2026-03-06T12:00:00Z",)"
                   R"("until":"2026-03-06T12:00:00Z"})");
  log_.clear();
  EXPECT_TRUE(Open()->Paused());
  EXPECT_THAT(log_, HasSubstr(R"("msg":"pause_restored","until":"2026-03-06T12:00:00Z","remote":true})"));
}

TEST(RemotePauseReasonTest, Forms) {
  EXPECT_EQ(remotePauseReason("", ""), "Paused by IT");
  EXPECT_EQ(remotePauseReason("  Bob ", " maintenance\t"), "Paused by IT (Bob): maintenance");
  EXPECT_EQ(remotePauseReason("Bob", ""), "Paused by IT (Bob)");
  EXPECT_EQ(remotePauseReason(" ", "why"), "Paused by IT: why");
  std::string long_reason(300, 'x');
  EXPECT_EQ(CodePoints(remotePauseReason("", long_reason)), 200u);
  std::string umlauts;
  for (int i = 0; i < 250; ++i) umlauts += "\xC3\xBC";
  std::string cut = remotePauseReason("", umlauts);
  EXPECT_EQ(CodePoints(cut), 200u);
  EXPECT_EQ(cut.size(), std::string_view("Paused by IT: ").size() + 2 * (200 - 14));
}

TEST_F(PauseStateTest, ApplyRemotePauseLogsAndWakesTheHeartbeat) {
  auto s = Open();
  int wakes = 0;
  Logger log([this](std::string_view l) { log_ += l; });
  auto out = applyRemotePause(*s, RemotePause{.until = now_ + 1h, .by = "Ann", .reason = "upgrade"}, log,
                              [&] { ++wakes; });
  EXPECT_EQ(out, Outcome::kPausedByAdmin);
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(s->Active(now_).reason, "Paused by IT (Ann): upgrade");
  EXPECT_THAT(log_, HasSubstr(R"("msg":"protection_paused_by_admin","until":"2026-03-05T13:00:00Z"})"));

  EXPECT_EQ(applyRemotePause(*s, RemotePause{.until = now_ + 1h}, log, [&] { ++wakes; }), Outcome::kNothing);
  EXPECT_EQ(wakes, 1);

  EXPECT_EQ(applyRemotePause(*s, RemotePause{.resumed = true}, log, [&] { ++wakes; }),
            Outcome::kResumedByAdmin);
  EXPECT_EQ(wakes, 2);
  EXPECT_THAT(log_, HasSubstr(R"("msg":"protection_resumed_by_admin"})"));

  // The file cannot be written: logged, the outcome holds.
  fs::remove_all(dir_.path());
  log_.clear();
  EXPECT_EQ(applyRemotePause(*s, RemotePause{.until = now_ + 2h}, log, nullptr), Outcome::kPausedByAdmin);
  EXPECT_TRUE(s->Paused());
  EXPECT_THAT(log_, HasSubstr(R"("msg":"remote_pause_store","error":)"));
}

}  // namespace
}  // namespace ambertide::pause
