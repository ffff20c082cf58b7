#include <gtest/gtest.h>

#include "base/time.h"
#include "enroll/enroll.h"
#include "platform/testing/test_env.h"
#include "securedir/test_dir.h"

namespace ambertide::enroll {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

SystemTime Moment() { return *ParseRFC3339("2025-03-14T09:15:02.25Z"); }

TEST(TokenDigestTest, HexSha256OrNothing) {
  EXPECT_EQ(tokenDigest(""), "");
  EXPECT_EQ(tokenDigest("abc"), kAbcDigest);
}

TEST(RetireTest, FolderIsTheUtcMomentWithoutSeparators) {
  EXPECT_EQ(RetirementFolderName(Moment()), "20250314T091502Z");
  EXPECT_EQ(RetirementFolderName(*ParseRFC3339("2025-12-31T23:59:59.999+02:00")), "20251231T215959Z");
}

TEST(RetireTest, RecordsAndMovesTheEnrollmentAside) {
  struct Case {
    std::string name;
    std::set<std::string> present;
    std::string token;
    std::string record;
  };
  const std::vector<Case> cases = {
      {"all files, managed token",
       {"policy.json", "device.key", "pause-secret", "agent.json", "user.json"},
       "abc",
       R"({"revoked_at":"2025-03-14T09:15:02.25Z","token_sha256":")" + std::string(kAbcDigest) + R"("})"},
      {"no policy, no token",
       {"device.key", "agent.json"},
       "",
       R"({"revoked_at":"2025-03-14T09:15:02.25Z"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir tmp;
    for (const auto& f : c.present) WriteAll(tmp.path() / f, f);
    ASSERT_TRUE(retireEnrollment(tmp.path(), Moment(), c.token));

    fs::path folder = tmp.path() / "revoked" / "20250314T091502Z";
    if (platform::testing::kHasModeBits) {
      EXPECT_EQ(Mode(folder), 0700u);
    }
    if (platform::testing::kHasModeBits) {
      EXPECT_EQ(Mode(tmp.path() / "revoked"), 0700u);
    }
    EXPECT_EQ(ReadAll(tmp.path() / "revoked.json"), c.record);
    if (platform::testing::kHasModeBits) {
      EXPECT_EQ(Mode(tmp.path() / "revoked.json"), 0600u);
    }
    std::set<std::string> moved;
    for (std::string f : {"policy.json", "device.key", "pause-secret", "agent.json"}) {
      if (c.present.contains(f)) moved.insert(f);
    }
    EXPECT_EQ(Entries(folder), moved);
    for (const auto& f : moved) EXPECT_EQ(ReadAll(folder / f), f);
    // Everything else stays where it was.
    std::set<std::string> left{"revoked", "revoked.json"};
    if (c.present.contains("user.json")) left.insert("user.json");
    EXPECT_EQ(Entries(tmp.path()), left);
  }
}

TEST(RevokedTokenTest, MatchesOnlyTheRecordedToken) {
  struct Case {
    std::string name;
    std::optional<std::string> record;  // nullopt: no file
    std::string token;
    bool want;
  };
  const std::string rec =
      R"({"revoked_at":"2025-03-14T09:15:02Z","token_sha256":")" + std::string(kAbcDigest) + "\"}";
  const std::vector<Case> cases = {
      {"same token", rec, "abc", true},
      {"other token", rec, "abd", false},
      {"empty token", rec, "", false},
      {"no record", std::nullopt, "abc", false},
      {"record without digest", R"({"revoked_at":"2025-03-14T09:15:02Z"})", "abc", false},
      {"record with empty digest", R"({"token_sha256":""})", "", false},
      {"unreadable record", "{not json", "abc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir tmp;
    if (c.record) WriteAll(tmp.path() / "revoked.json", *c.record);
    EXPECT_EQ(revokedToken(tmp.path(), c.token), c.want);
  }
}

TEST(RevokedTokenTest, ARetirementIsRecognisedAfterwards) {
  TestDir tmp;
  auto retired = retireEnrollment(tmp.path(), Moment(), "tok-1");
  ASSERT_TRUE(retired) << retired.error().text();
  EXPECT_TRUE(revokedToken(tmp.path(), "tok-1"));
  EXPECT_FALSE(revokedToken(tmp.path(), "tok-2"));
}

}  // namespace
}  // namespace ambertide::enroll
