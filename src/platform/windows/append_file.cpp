#include "platform/append_file.h"

#include "platform/windows/win_util.h"

namespace ambertide::platform {

namespace {

// FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end, also with other writers.
class WinAppendFile : public AppendFile {
 public:
  WinAppendFile(std::filesystem::path path, win::Handle h) : path_(std::move(path)), h_(std::move(h)) {}
  Status Append(std::string_view data) override {
    while (!data.empty()) {
      DWORD written = 0;
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 30));
      if (!WriteFile(h_.get(), data.data(), chunk, &written, nullptr)) {
        return std::unexpected(win::LastError("write " + path_.string()));
      }
      data.remove_prefix(written);
    }
    return Ok();
  }

 private:
  std::filesystem::path path_;
  win::Handle h_;
};

}  // namespace

Result<std::unique_ptr<AppendFile>> OpenAppend(const std::filesystem::path& path, unsigned /*mode*/) {
  win::Handle h(CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return std::unexpected(win::LastError("open " + path.string()));
  return std::make_unique<WinAppendFile>(path, std::move(h));
}

}  // namespace ambertide::platform
