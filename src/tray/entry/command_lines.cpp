#include "tray/entry/command_lines.h"

#include "base/strings.h"

namespace ambertide::tray::entry {

void CommandLines::Feed(std::string_view bytes, const Emit& emit) {
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    std::string_view part = bytes.substr(0, nl);
    if (!too_long_) {
      if (line_.size() + part.size() > kMaxCommandLine) {
        too_long_ = true;
        line_.clear();
        line_.shrink_to_fit();
      } else {
        line_.append(part);
      }
    }
    if (nl == std::string_view::npos) return;
    if (!too_long_) emit(std::string(TrimSpace(line_)));
    line_.clear();
    too_long_ = false;
    bytes.remove_prefix(nl + 1);
  }
}

void CommandLines::Finish(const Emit& emit) {
  if (!too_long_ && !line_.empty()) emit(std::string(TrimSpace(line_)));
  line_.clear();
  too_long_ = false;
}

}  // namespace ambertide::tray::entry
