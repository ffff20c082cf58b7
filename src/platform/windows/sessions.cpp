// The terminal-services sessions of this machine and their users' tokens. A session counts as logged on when
// it has a user name: the services' session and the listeners have none.
#include <windows.h>
// (after windows.h)
#include <userenv.h>
#include <wtsapi32.h>

#include <charconv>
#include <vector>

#include "platform/sessions.h"
#include "platform/windows/win_util.h"

namespace ambertide::platform {

namespace {

// A string of a session's information; empty when there is none.
std::string SessionString(DWORD id, WTS_INFO_CLASS what) {
  wchar_t* buf = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, id, what, &buf, &bytes) || buf == nullptr)
    return "";
  std::string out = win::Narrow(buf);
  WTSFreeMemory(buf);
  return out;
}

SessionState StateOf(WTS_CONNECTSTATE_CLASS state, bool has_user) {
  if (!has_user) return SessionState::kOther;
  if (state == WTSActive) return SessionState::kActive;
  if (state == WTSDisconnected) return SessionState::kDisconnected;
  return SessionState::kOther;
}

// "DOMAIN\user" of the token's user; empty when it cannot be looked up.
std::string AccountOf(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return "";
  std::vector<char> buf(size);
  if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return "";
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  wchar_t name[256], domain[256];
  DWORD name_len = static_cast<DWORD>(std::size(name)), domain_len = static_cast<DWORD>(std::size(domain));
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, sid, name, &name_len, domain, &domain_len, &use)) return "";
  std::string account = win::Narrow(std::wstring_view(name, name_len));
  return domain_len > 0 ? win::Narrow(std::wstring_view(domain, domain_len)) + "\\" + account : account;
}

std::filesystem::path ProfileOf(HANDLE token) {
  DWORD size = 0;
  GetUserProfileDirectoryW(token, nullptr, &size);
  if (size == 0) return {};
  std::wstring buf(size, L'\0');
  if (!GetUserProfileDirectoryW(token, buf.data(), &size)) return {};
  buf.resize(wcsnlen(buf.c_str(), buf.size()));
  return std::filesystem::path(buf);
}

}  // namespace

Result<std::vector<Session>> ListSessions() {
  WTS_SESSION_INFOW* info = nullptr;
  DWORD count = 0;
  if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count)) {
    return std::unexpected(win::LastError("sessions"));
  }
  std::vector<Session> out;
  for (DWORD i = 0; i < count; ++i) {
    Session s;
    s.id = std::to_string(info[i].SessionId);
    s.user = SessionString(info[i].SessionId, WTSUserName);
    s.state = StateOf(info[i].State, !s.user.empty());
    out.push_back(std::move(s));
  }
  WTSFreeMemory(info);
  return out;
}

Result<std::shared_ptr<UserToken>> SessionUserToken(const Session& session) {
  DWORD id = 0;
  const char* end = session.id.data() + session.id.size();
  auto parsed = std::from_chars(session.id.data(), end, id);
  if (session.id.empty() || parsed.ec != std::errc() || parsed.ptr != end) {
    return Fail("sessions: \"" + session.id + "\" is not a session id");
  }
  HANDLE raw = nullptr;
  if (!WTSQueryUserToken(id, &raw)) {
    DWORD err = GetLastError();
    if (err == ERROR_PRIVILEGE_NOT_HELD) return Fail(kErrPrivilegeNotHeld);
    return std::unexpected(win::Win32Error("sessions: token of session " + session.id, err));
  }
  auto token = std::make_shared<UserToken>();
  token->handle = std::shared_ptr<void>(raw, [](void* h) { CloseHandle(h); });
  token->name = AccountOf(raw);
  token->home = ProfileOf(raw);
  return token;
}

CurrentUserInfo CurrentUser() {
  CurrentUserInfo info;
  wchar_t buf[512];
  DWORD n = GetEnvironmentVariableW(L"USERNAME", buf, static_cast<DWORD>(std::size(buf)));
  if (n > 0 && n < std::size(buf)) info.name = win::Narrow(std::wstring_view(buf, n));
  n = GetEnvironmentVariableW(L"USERPROFILE", buf, static_cast<DWORD>(std::size(buf)));
  if (n > 0 && n < std::size(buf)) info.home = std::filesystem::path(std::wstring(buf, n));
  return info;
}

}  // namespace ambertide::platform
