// The seams this Windows build does not provide yet. Each answers with an error value that says so
// ("<facility>: not supported on this build", identified by win::kErrNotSupported), never a silent no-op,
// so a caller reports the gap instead of acting as if the call had worked.
#include <boost/asio/awaitable.hpp>

#include "platform/sessions.h"
#include "platform/user_process.h"
#include "platform/windows/win_util.h"

namespace ambertide::platform {

Result<std::vector<Session>> ListSessions() { return Fail(win::NotSupported("sessions")); }

Result<std::shared_ptr<UserToken>> SessionUserToken(const Session&) { return Fail(win::NotSupported("sessions")); }

CurrentUserInfo CurrentUser() {
  CurrentUserInfo info;
  wchar_t buf[512];
  DWORD n = GetEnvironmentVariableW(L"USERNAME", buf, static_cast<DWORD>(std::size(buf)));
  if (n > 0 && n < std::size(buf)) info.name = win::Narrow(std::wstring_view(buf, n));
  n = GetEnvironmentVariableW(L"USERPROFILE", buf, static_cast<DWORD>(std::size(buf)));
  if (n > 0 && n < std::size(buf)) info.home = std::filesystem::path(std::wstring(buf, n));
  return info;
}

Result<UserProcessResult> RunAsUser(const Ctx&, const UserToken&, const UserProcess&) {
  return Fail(win::NotSupported("user processes"));
}

}  // namespace ambertide::platform
