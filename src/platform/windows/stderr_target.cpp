// Whether standard error is a given file: both handles' volume serial numbers and file indexes compared.
#include "platform/stderr_target.h"

#include <windows.h>

#include "platform/windows/win_util.h"

namespace ambertide::platform {

bool StderrWritesTo(const std::filesystem::path& path) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE || GetFileType(err) != FILE_TYPE_DISK) return false;
  win::Handle file(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return false;
  BY_HANDLE_FILE_INFORMATION a{}, b{};
  if (!GetFileInformationByHandle(err, &a) || !GetFileInformationByHandle(file.get(), &b)) return false;
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace ambertide::platform
