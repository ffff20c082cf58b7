// A program started with a logged-on user's token (CreateProcessAsUserW), in the user's own environment
// block, without a window, its input and outputs exchanged as for any other child (child_launch.h).
#include <windows.h>
// (after windows.h)
#include <userenv.h>

#include <chrono>
#include <map>

#include "platform/user_process.h"
#include "platform/windows/child_launch.h"

namespace ambertide::platform {

namespace {

constexpr size_t kErrorLimit = 4096;

// Names compare without regard to case, as Windows compares them.
struct NameLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                                TRUE) == CSTR_LESS_THAN;
  }
};

// The user's environment block (nothing of the service's own environment), with the variables the token
// carries on top; sorted as Windows expects a block to be.
Result<std::wstring> UserEnvironment(const UserToken& user, HANDLE token) {
  void* block = nullptr;
  if (!CreateEnvironmentBlock(&block, token, FALSE)) {
    return std::unexpected(win::LastError("run as user: environment of " + user.name));
  }
  std::map<std::wstring, std::wstring, NameLess> vars;
  for (const wchar_t* p = static_cast<const wchar_t*>(block); *p != L'\0'; p += wcslen(p) + 1) {
    std::wstring_view entry(p);
    // "=C:=C:\dir" entries keep their leading "=" in the name.
    size_t eq = entry.find(L'=', 1);
    if (eq == std::wstring_view::npos) continue;
    vars[std::wstring(entry.substr(0, eq))] = std::wstring(entry.substr(eq + 1));
  }
  DestroyEnvironmentBlock(block);
  for (const auto& [k, v] : user.env) {
    if (k.empty() || k.find('=') != std::string::npos || k.find('\0') != std::string::npos) continue;
    vars[win::Wide(k)] = win::Wide(v);
  }
  std::wstring out;
  for (const auto& [k, v] : vars) {
    out += k;
    out += L'=';
    out += v;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

}  // namespace

Result<UserProcessResult> RunAsUser(const Ctx& ctx, const UserToken& user, const UserProcess& proc) {
  HANDLE token = user.handle.get();
  if (token == nullptr)
    return Fail("run as user: no token for " + (user.name.empty() ? "the user" : user.name));
  if (ctx.Done()) return std::unexpected(*ctx.Err());
  auto env = UserEnvironment(user, token);
  if (!env) return std::unexpected(env.error());

  win::ChildPipe in, out, err;
  for (auto [pipe, parent_reads] : {std::pair{&in, false}, std::pair{&out, true}, std::pair{&err, true}}) {
    if (auto st = pipe->Open(parent_reads); !st) return std::unexpected(st.error().Wrap("run as user"));
  }
  auto started =
      win::Launch(ChildCommand{proc.program, proc.args}, in.child.get(), out.child.get(), err.child.get(),
                  {.token = token, .env = env->c_str(), .cwd = proc.cwd, .flags = CREATE_NO_WINDOW});
  in.child.reset();
  out.child.reset();
  err.child.reset();
  if (!started) return std::unexpected(started.error().Wrap("run as user"));
  auto x = win::Exchange(ctx, std::chrono::steady_clock::time_point::max(), started->process.get(),
                         std::move(in.parent), proc.input, out.parent.get(), err.parent.get(),
                         proc.output_limit, kErrorLimit);
  if (x.expired) return std::unexpected(ctx.Err().value_or(Error(kErrCanceled)));
  return UserProcessResult{.exit_code = x.exit_code, .output = std::move(x.out), .errors = std::move(x.err)};
}

}  // namespace ambertide::platform
