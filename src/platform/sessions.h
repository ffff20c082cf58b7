// Logged-on users: the sessions of this machine, the user behind each one (the "token" a process can be
// started with), and facts about the current user. The coding-hooks installer uses it to write every
// logged-on user's coding-assistant settings as that user.
//
// On Windows these are the terminal-services sessions and their user tokens. On Linux:
// - When "<machine root>/sessions.json" exists it lists the sessions (for tests, demos and machines without
//   a login manager), in this shape:
//
//     {"sessions": [
//       {"id": "2", "user": "ana", "uid": 1000, "gid": 1000, "home": "/home/ana", "state": "active",
//        "env": {"CLAUDE_CONFIG_DIR": "/home/ana/.config/claude"}}
//     ]}
//
//   "uid" is required; "id" (default: the index), "user" (default: the account name of the uid), "gid" and
//   "home" (default: the account's entry in the user database) and "env" (the user's own environment
//   variables that a process started for the user sees; default none) are optional. "state" is "active"
//   (the default), "disconnected" (logged on, not in the foreground) or anything else (not logged on).
// - Otherwise systemd-logind's session records under /run/systemd/sessions are read (sessions of class
//   "user"; state "active" is active, "online" is disconnected, "closing" is neither).
// - Without either, listing fails with kErrNoLoginManager, and callers fall back to the current user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace ambertide::platform {

inline constexpr ErrorId kErrNoLoginManager{"sessions: no login manager on this machine"};
// Getting another user's token needs a privilege that only the service account (root on Linux) holds.
inline constexpr ErrorId kErrPrivilegeNotHeld{"sessions: a required privilege is not held by the client"};

enum class SessionState { kActive, kDisconnected, kOther };

struct Session {
  std::string id;
  SessionState state = SessionState::kOther;
  uint32_t uid = 0;  // 0 on Windows
  std::string user;  // account name when known
  // What the Linux stand-in knows beyond the login manager (empty otherwise).
  std::optional<uint32_t> gid;
  std::filesystem::path home;
  std::map<std::string, std::string> env;
};

// The identity a process can be started with for a session's user. On Windows `handle` holds the
// session's user token and is closed with its last reference; on Linux the ids are what the child switches
// to.
struct UserToken {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;            // supplementary groups
  std::string name;                        // the account as "DOMAIN\user" on Windows, the user name on Linux
  std::filesystem::path home;              // the profile directory; empty when unknown
  std::map<std::string, std::string> env;  // the user's own variables (Linux stand-in)
  std::shared_ptr<void> handle;
};

Result<std::vector<Session>> ListSessions();
// The session's user; kErrPrivilegeNotHeld when this process may not act as that user.
Result<std::shared_ptr<UserToken>> SessionUserToken(const Session& session);

struct CurrentUserInfo {
  std::string name;  // USERNAME on Windows, USER (or the account name) on Linux
  std::filesystem::path home;
  uint32_t uid = 0;
  uint32_t gid = 0;
};
CurrentUserInfo CurrentUser();

// Whether the file or directory (a symbolic link is followed) belongs to the user this process runs as.
// Writing a file that belongs to someone else would replace it with one of ours.
Result<bool> OwnedByCurrentUser(const std::filesystem::path& path);

}  // namespace ambertide::platform
