// Atomic replacement on Windows: the temporary file is written through, flushed and moved over the target
// with MoveFileExW(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH), which replaces it in one step.
// Owner-only directories get a protected access list (nothing inherited from the parent): full control
// for the local system account, the Administrators group and the directory's owner, inherited by files
// and subdirectories.
#include "platform/atomic_file.h"

#include <aclapi.h>
#include <sddl.h>

#include <random>

#include "platform/windows/win_util.h"

namespace ambertide::platform {

namespace fs = std::filesystem;

namespace {

inline constexpr wchar_t kOwnerOnlyDirSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)";

std::string RandomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789";
  std::string s;
  for (int i = 0; i < 10; ++i) s += kDigits[rng() % 10];
  return s;
}

Error PathError(std::string_view what, const fs::path& p) {
  return win::LastError(std::string(what) + " " + p.string());
}

// Writes data to a file opened by the disposition, flushed to disk. The mode only decides the read-only
// attribute: without owner write permission the file is read-only.
Status WriteWhole(const fs::path& tmp, std::string_view data, DWORD disposition, unsigned mode) {
  DWORD attrs = FILE_ATTRIBUTE_NORMAL;
  win::Handle h(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, disposition, attrs, nullptr));
  if (!h.valid()) return std::unexpected(PathError("open", tmp));
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(left, 1 << 30));
    DWORD written = 0;
    if (!WriteFile(h.get(), p, chunk, &written, nullptr)) {
      Error err = PathError("write", tmp);
      h.reset();
      DeleteFileW(tmp.c_str());
      return std::unexpected(err);
    }
    p += written;
    left -= written;
  }
  if (!FlushFileBuffers(h.get())) {
    Error err = PathError("sync", tmp);
    h.reset();
    DeleteFileW(tmp.c_str());
    return std::unexpected(err);
  }
  h.reset();
  if ((mode & 0200) == 0) SetFileAttributesW(tmp.c_str(), FILE_ATTRIBUTE_READONLY);
  return Ok();
}

Status MoveOver(const fs::path& tmp, const fs::path& path) {
  // A read-only target cannot be replaced; its replacement carries the attribute it should have.
  DWORD old = GetFileAttributesW(path.c_str());
  if (old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_READONLY)) {
    SetFileAttributesW(path.c_str(), old & ~FILE_ATTRIBUTE_READONLY);
  }
  if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    Error err = PathError("rename", path);
    DeleteFileW(tmp.c_str());
    return std::unexpected(err);
  }
  return Ok();
}

}  // namespace

Status WriteFileAtomic(const fs::path& path, std::string_view data, TempName temp, unsigned mode) {
  fs::path dir = path.parent_path();
  fs::path tmp =
      temp == TempName::kDotTmp
          ? fs::path(path.wstring() + L".tmp")
          : dir / (L"." + path.filename().wstring() + L"." + win::Wide(RandomSuffix()));
  SetFileAttributesW(tmp.c_str(), FILE_ATTRIBUTE_NORMAL);
  if (auto st = WriteWhole(tmp, data, CREATE_ALWAYS, mode); !st) return st;
  return MoveOver(tmp, path);
}

Status WriteFileVia(const fs::path& path, const fs::path& tmp, std::string_view data, unsigned mode) {
  if (auto st = WriteWhole(tmp, data, CREATE_NEW, mode); !st) return st;
  return MoveOver(tmp, path);
}

Status CreateOwnerOnlyDir(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kOwnerOnlyDirSddl, SDDL_REVISION_1, &sd, nullptr)) {
    return std::unexpected(win::LastError("security descriptor"));
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  bool created = CreateDirectoryW(dir.c_str(), &sa) != 0;
  DWORD code = created ? ERROR_SUCCESS : GetLastError();
  if (created || (code == ERROR_ALREADY_EXISTS && fs::is_directory(dir, ec))) {
    // The list is set again after creation (not every file system applies the creation descriptor), and an
    // existing directory gets the same protected list.
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    std::wstring wdir = dir.wstring();
    code = SetNamedSecurityInfoW(wdir.data(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                 dacl, nullptr);
  }
  LocalFree(sd);
  if (code != ERROR_SUCCESS) return std::unexpected(win::Win32Error("mkdir " + dir.string(), code));
  if (!fs::is_directory(dir, ec)) return Fail("mkdir " + dir.string() + ": not a directory");
  return Ok();
}

Result<std::string> ReadFile(const fs::path& path) {
  win::Handle h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return std::unexpected(PathError("open", path));
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return std::unexpected(PathError("read", path));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace ambertide::platform
