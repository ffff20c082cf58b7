// The sessions of the machine and their users under Wine: this process's session with its user, and the
// user's token where the process may have it.
#include "platform/sessions.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>

#include "platform/windows/testing/standin.h"

namespace ambertide::platform {
namespace {

std::string OwnSession() {
  DWORD id = 0;
  EXPECT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &id));
  return std::to_string(id);
}

TEST(WinSessions, ThisProcessesSessionIsListedWithItsUser) {
  auto sessions = ListSessions();
  ASSERT_TRUE(sessions) << sessions.error().text();
  if (sessions->empty() && testing::RunningUnderWine()) GTEST_SKIP() << "Wine's terminal services list no session";
  std::string mine = OwnSession();
  auto it = std::find_if(sessions->begin(), sessions->end(), [&](const Session& s) { return s.id == mine; });
  ASSERT_NE(it, sessions->end()) << "session " << mine;
  EXPECT_EQ(it->user, CurrentUser().name);
  EXPECT_EQ(it->state, SessionState::kActive);
  EXPECT_EQ(it->uid, 0u);
}

TEST(WinSessions, AUsersTokenNamesTheUserOrNeedsThePrivilege) {
  auto token = SessionUserToken(Session{.id = OwnSession()});
  if (!token) {
    // Outside the service account, Windows keeps users' tokens from the process.
    EXPECT_TRUE(Is(token.error(), kErrPrivilegeNotHeld)) << token.error().text();
  } else {
    ASSERT_NE((*token)->handle, nullptr);
    EXPECT_TRUE((*token)->name.ends_with("\\" + CurrentUser().name)) << (*token)->name;
    EXPECT_EQ((*token)->home, CurrentUser().home);
  }
  for (std::string bad : {"", "x", "1x", "-1", "99999999999"}) {
    auto r = SessionUserToken(Session{.id = bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "sessions: \"" + bad + "\" is not a session id");
  }
}

}  // namespace
}  // namespace ambertide::platform
