#include "platform/sessions.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "base/json_read.h"
#include "base/strings.h"
#include "platform/atomic_file.h"
#include "platform/env.h"
#include "platform/linux/sessions_files.h"
#include "platform/machine_root.h"

namespace ambertide::platform {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

constexpr std::string_view kSessionsFile = "sessions.json";
constexpr std::string_view kLogindSessions = "/run/systemd/sessions";

std::optional<uint32_t> ParseId(std::string_view s) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

Result<uint32_t> JsonId(const bj::value& v, std::string_view key) {
  if (v.is_uint64() && v.get_uint64() <= 0xffffffffu) return static_cast<uint32_t>(v.get_uint64());
  if (v.is_int64() && v.get_int64() >= 0 && v.get_int64() <= 0xffffffff) {
    return static_cast<uint32_t>(v.get_int64());
  }
  return Fail("sessions: \"" + std::string(key) + "\" is not a user or group id");
}

SessionState StateOf(std::string_view s) {
  if (s == "active") return SessionState::kActive;
  if (s == "disconnected") return SessionState::kDisconnected;
  return SessionState::kOther;
}

struct Account {
  std::string name;
  uint32_t gid = 0;
  fs::path home;
};

std::optional<Account> LookupUid(uint32_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &out) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (out == nullptr) return std::nullopt;
  return Account{out->pw_name, out->pw_gid, out->pw_dir ? fs::path(out->pw_dir) : fs::path()};
}

std::vector<uint32_t> GroupsOf(const std::string& name, uint32_t gid) {
  if (name.empty()) return {gid};
  int n = 64;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  while (::getgrouplist(name.c_str(), gid, groups.data(), &n) < 0) {
    if (n <= static_cast<int>(groups.size()) || n > 65536) return {gid};
    groups.resize(static_cast<size_t>(n));
  }
  return {groups.begin(), groups.begin() + n};
}

Result<std::vector<Session>> ListLogind() {
  std::error_code ec;
  if (!fs::is_directory(kLogindSessions, ec)) return Fail(kErrNoLoginManager);
  std::vector<Session> out;
  for (const auto& entry : fs::directory_iterator(kLogindSessions, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    auto text = ReadFile(entry.path());
    if (!text) continue;  // a session that ended while we listed
    std::string id = entry.path().filename().string();
    if (auto s = ParseLogindSession(id, *text)) out.push_back(std::move(*s));
  }
  if (ec) return Fail("sessions: list " + std::string(kLogindSessions) + ": " + ec.message());
  std::sort(out.begin(), out.end(), [](const Session& a, const Session& b) { return a.id < b.id; });
  return out;
}

}  // namespace

Result<std::vector<Session>> ParseSessionsFile(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return std::unexpected(doc.error().Wrap("sessions"));
  if (!doc->is_object()) return Fail("sessions: the file is not a JSON object");
  const bj::object& root = doc->get_object();
  std::vector<Session> out;
  auto it = root.find("sessions");
  if (it == root.end() || it->value().is_null()) return out;
  if (!it->value().is_array()) return Fail("sessions: \"sessions\" is not an array");
  size_t index = 0;
  for (const auto& item : it->value().get_array()) {
    if (!item.is_object()) return Fail("sessions: a session is not an object");
    const bj::object& o = item.get_object();
    Session s;
    s.id = std::to_string(index++);
    s.state = SessionState::kActive;
    bool has_uid = false;
    for (const auto& m : o) {
      std::string_view key = m.key();
      const bj::value& v = m.value();
      if (key == "uid" || key == "gid") {
        auto id = JsonId(v, key);
        if (!id) return std::unexpected(id.error());
        if (key == "uid") {
          s.uid = *id;
          has_uid = true;
        } else {
          s.gid = *id;
        }
      } else if (key == "id" || key == "user" || key == "home" || key == "state") {
        if (!v.is_string()) return Fail("sessions: \"" + std::string(key) + "\" is not a string");
        std::string str(v.get_string());
        if (key == "id") s.id = str;
        if (key == "user") s.user = str;
        if (key == "home") s.home = str;
        if (key == "state") s.state = StateOf(str);
      } else if (key == "env") {
        if (!v.is_object()) return Fail("sessions: \"env\" is not an object");
        for (const auto& e : v.get_object()) {
          if (!e.value().is_string()) return Fail("sessions: an \"env\" value is not a string");
          s.env[std::string(e.key())] = std::string(e.value().get_string());
        }
      } else {
        return Fail("sessions: unknown member \"" + std::string(key) + "\"");
      }
    }
    if (!has_uid) return Fail("sessions: a session has no \"uid\"");
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<Session> ParseLogindSession(std::string_view id, std::string_view text) {
  Session s;
  s.id = std::string(id);
  bool has_uid = false;
  std::string cls;
  for (const auto& raw : Split(text, '\n')) {
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    if (key == "UID") {
      auto uid = ParseId(value);
      if (!uid) return std::nullopt;
      s.uid = *uid;
      has_uid = true;
    } else if (key == "USER") {
      s.user = std::string(value);
    } else if (key == "CLASS") {
      cls = std::string(value);
    } else if (key == "STATE") {
      s.state = value == "active"   ? SessionState::kActive
                : value == "online" ? SessionState::kDisconnected
                                    : SessionState::kOther;
    }
  }
  if (!has_uid || (!cls.empty() && cls != "user")) return std::nullopt;
  return s;
}

Result<std::vector<Session>> ListSessions() {
  fs::path file = MachineRoot() / kSessionsFile;
  std::error_code ec;
  if (fs::exists(file, ec)) {
    auto text = ReadFile(file);
    if (!text) return std::unexpected(text.error());
    return ParseSessionsFile(*text);
  }
  return ListLogind();
}

Result<std::shared_ptr<UserToken>> SessionUserToken(const Session& session) {
  uint32_t euid = ::geteuid();
  if (euid != 0 && session.uid != euid) return Fail(kErrPrivilegeNotHeld);
  auto token = std::make_shared<UserToken>();
  token->uid = session.uid;
  std::optional<Account> account = LookupUid(session.uid);
  token->name = !session.user.empty() ? session.user : account ? account->name : std::string();
  if (session.gid) {
    token->gid = *session.gid;
  } else if (account) {
    token->gid = account->gid;
  } else {
    return Fail("sessions: no group for uid " + std::to_string(session.uid));
  }
  token->home = !session.home.empty() ? session.home : account ? account->home : fs::path();
  // Supplementary groups come from the user database for a known account name; a listed user without
  // one gets its primary group only.
  token->groups = account && account->name == token->name ? GroupsOf(token->name, token->gid)
                                                          : std::vector<uint32_t>{token->gid};
  token->env = session.env;
  return token;
}

CurrentUserInfo CurrentUser() {
  CurrentUserInfo info;
  info.uid = ::geteuid();
  info.gid = ::getegid();
  auto account = LookupUid(info.uid);
  info.name = GetenvOr("USER");
  if (info.name.empty() && account) info.name = account->name;
  std::string home = GetenvOr("HOME");
  info.home = !home.empty() ? fs::path(home) : account ? account->home : fs::path();
  return info;
}

Result<bool> OwnedByCurrentUser(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Fail("stat " + path.string() + ": " + std::strerror(errno));
  }
  return st.st_uid == ::geteuid();
}

}  // namespace ambertide::platform
