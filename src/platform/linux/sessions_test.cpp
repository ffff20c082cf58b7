#include "platform/sessions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "platform/linux/sessions_files.h"

namespace ambertide::platform {
namespace {

namespace fs = std::filesystem;

TEST(SessionsFileTest, ParsesTheDocumentedShape) {
  auto s = ParseSessionsFile(R"({"sessions": [
    {"id": "7", "user": "ana", "uid": 1000, "gid": 100, "home": "/home/ana", "state": "active",
     "env": {"CLAUDE_CONFIG_DIR": "/home/ana/.config/claude"}},
    {"uid": 1001, "state": "disconnected"},
    {"uid": 1002, "state": "closing"}]})");
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ(s->size(), 3u);
  EXPECT_EQ((*s)[0].id, "7");
  EXPECT_EQ((*s)[0].user, "ana");
  EXPECT_EQ((*s)[0].uid, 1000u);
  EXPECT_EQ((*s)[0].gid, 100u);
  EXPECT_EQ((*s)[0].home, "/home/ana");
  EXPECT_EQ((*s)[0].state, SessionState::kActive);
  EXPECT_EQ((*s)[0].env.at("CLAUDE_CONFIG_DIR"), "/home/ana/.config/claude");
  EXPECT_EQ((*s)[1].id, "1");
  EXPECT_EQ((*s)[1].state, SessionState::kDisconnected);
  EXPECT_FALSE((*s)[1].gid);
  EXPECT_EQ((*s)[2].state, SessionState::kOther);
  EXPECT_TRUE(ParseSessionsFile("{}")->empty());
}

TEST(SessionsFileTest, RefusesOtherShapes) {
  for (std::string_view bad :
       {"", "[]", R"({"sessions": {}})", R"({"sessions": [1]})", R"({"sessions": [{}]})",
        R"({"sessions": [{"uid": -1}]})", R"({"sessions": [{"uid": 1, "home": 2}]})",
        R"({"sessions": [{"uid": 1, "env": {"A": 1}}]})", R"({"sessions": [{"uid": 1, "homedir": "/x"}]})"}) {
    EXPECT_FALSE(ParseSessionsFile(bad)) << bad;
  }
}

TEST(LogindSessionTest, ReadsUserSessions) {
  auto s = ParseLogindSession("c2",
                              "# This is private data. Do not parse.\nUID=1000\nUSER=ana\nACTIVE=1\n"
                              "STATE=active\nCLASS=user\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->uid, 1000u);
  EXPECT_EQ(s->user, "ana");
  EXPECT_EQ(s->state, SessionState::kActive);
  EXPECT_EQ(ParseLogindSession("3", "UID=1\nSTATE=online\n")->state, SessionState::kDisconnected);
  EXPECT_EQ(ParseLogindSession("3", "UID=1\nSTATE=closing\n")->state, SessionState::kOther);
  EXPECT_FALSE(ParseLogindSession("4", "UID=120\nCLASS=greeter\nSTATE=active\n"));
  EXPECT_FALSE(ParseLogindSession("5", "USER=x\n"));
  EXPECT_FALSE(ParseLogindSession("6", "UID=abc\n"));
}

class MachineRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("sessions-test-" + std::to_string(std::random_device{}()));
    fs::create_directories(root_);
    ::setenv("AMBERTIDE_MACHINE_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("AMBERTIDE_MACHINE_ROOT");
    fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_F(MachineRootTest, ListsTheStandInAndMakesTokens) {
  std::ofstream(root_ / "sessions.json")
      << R"({"sessions": [{"user": "ana", "uid": )" << ::geteuid()
      << R"(, "gid": 4242, "home": "/srv/ana", "env": {"CODEX_HOME": "/srv/codex"}}]})";
  auto sessions = ListSessions();
  ASSERT_TRUE(sessions) << sessions.error().text();
  ASSERT_EQ(sessions->size(), 1u);
  auto token = SessionUserToken((*sessions)[0]);
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ((*token)->uid, ::geteuid());
  EXPECT_EQ((*token)->gid, 4242u);
  EXPECT_EQ((*token)->home, "/srv/ana");
  EXPECT_EQ((*token)->name, "ana");
  EXPECT_EQ((*token)->env.at("CODEX_HOME"), "/srv/codex");
  EXPECT_FALSE((*token)->groups.empty());

  std::ofstream(root_ / "sessions.json") << "{not json";
  EXPECT_FALSE(ListSessions());
}

TEST(SessionTokenTest, OnlyRootActsAsOtherUsers) {
  Session other{.id = "1", .state = SessionState::kActive, .uid = ::geteuid() == 0 ? 65534u : 0u};
  other.gid = 65534;
  auto token = SessionUserToken(other);
  if (::geteuid() == 0) {
    EXPECT_TRUE(token);
  } else {
    ASSERT_FALSE(token);
    EXPECT_TRUE(Is(token.error(), kErrPrivilegeNotHeld));
  }
}

TEST(OwnershipTest, OwnFilesAreOwned) {
  auto owned = OwnedByCurrentUser(fs::temp_directory_path());
  ASSERT_TRUE(owned);
  EXPECT_EQ(*owned, ::geteuid() == 0);  // the temporary folder belongs to root
  EXPECT_FALSE(OwnedByCurrentUser("/nonexistent/file"));
}

}  // namespace
}  // namespace ambertide::platform
