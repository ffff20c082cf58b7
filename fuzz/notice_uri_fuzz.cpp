// Fuzzes ParseNotice, which reads the -event argument the Windows shell fills in from a clicked toast.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tray/notify/notice_uri.h"

int FuzzNoticeURI(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto seq = ambertide::tray::notify::ParseNotice(text);
  // A found event number is at least 1 and reads back the same through its own URI.
  if (seq) {
    if (*seq < 1) std::abort();
    auto again = ambertide::tray::notify::ParseNotice(ambertide::tray::notify::NoticeURI(*seq));
    if (!again || *again != *seq) std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzNoticeURI(data, size); }
