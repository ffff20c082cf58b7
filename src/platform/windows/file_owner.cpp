// Whether a file belongs to the user this process runs as: the owner in its security descriptor is the
// token's user, or the token's default owner (an elevated administrator's files are owned by the
// Administrators group).
#include <windows.h>

#include <aclapi.h>

#include "platform/sessions.h"
#include "platform/windows/win_util.h"

namespace ambertide::platform {

namespace {

// The token information of the class (TOKEN_USER, TOKEN_OWNER) in a buffer of its size.
Result<std::vector<char>> TokenInfo(HANDLE token, TOKEN_INFORMATION_CLASS cls) {
  DWORD n = 0;
  GetTokenInformation(token, cls, nullptr, 0, &n);
  std::vector<char> buf(n);
  if (n == 0 || !GetTokenInformation(token, cls, buf.data(), n, &n)) {
    return std::unexpected(win::LastError("token information"));
  }
  return buf;
}

}  // namespace

Result<bool> OwnedByCurrentUser(const std::filesystem::path& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                   nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return std::unexpected(win::Win32Error("owner of " + path.string(), rc));
  struct Free {
    PSECURITY_DESCRIPTOR sd;
    ~Free() { LocalFree(sd); }
  } free_sd{sd};
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return std::unexpected(win::LastError("owner of " + path.string() + ": process token"));
  }
  win::Handle token(raw);
  auto user = TokenInfo(token.get(), TokenUser);
  if (!user) return std::unexpected(user.error().Wrap("owner of " + path.string()));
  if (EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user->data())->User.Sid)) return true;
  auto default_owner = TokenInfo(token.get(), TokenOwner);
  if (!default_owner) return std::unexpected(default_owner.error().Wrap("owner of " + path.string()));
  return EqualSid(owner, reinterpret_cast<TOKEN_OWNER*>(default_owner->data())->Owner) != FALSE;
}

}  // namespace ambertide::platform
