// The user's desktop (Desktop): opening web pages with the desktop's handler, the folder for downloads and
// the local time zone. On Linux: xdg-open with a fixed argument list, $HOME/Downloads, the C library's zone.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "tray/view/view.h"

namespace ambertide::tray::shell {

// Opens an http or https URL in the default browser; any other text is refused without starting anything.
Status OpenWebPage(std::string_view url);

// Whether text is a URL that OpenWebPage hands to the desktop: http or https, no white space or control
// characters, and not beginning with "-".
bool IsOpenableURL(std::string_view url);

// The folder "Downloads" in the user's home folder, or the system temporary folder when the home is unknown.
std::filesystem::path DownloadsDir();

// The local time zone.
view::Zone LocalZone();

// The folder of the user's local application data: $XDG_DATA_HOME/Ambertide or ~/.local/share/Ambertide.
std::filesystem::path LocalAppDataDir();

}  // namespace ambertide::tray::shell
