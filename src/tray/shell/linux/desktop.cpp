#include "tray/shell/desktop.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/env.h"
#include "tray/shell/window_process.h"

namespace ambertide::tray::shell {

bool IsOpenableURL(std::string_view url) {
  if (!(url.starts_with("https://") || url.starts_with("http://")) || url.size() > 4096) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

Status OpenWebPage(std::string_view url) {
  if (!IsOpenableURL(url)) return Fail("open web page: not an http or https address");
  // xdg-open gets the address as its one argument; no shell is involved.
  auto p = StartProcess("xdg-open", {std::string(url)}, false);
  if (!p) return Fail("open web page: " + p.error().text());
  std::shared_ptr<WindowProcess> proc = std::move(*p);
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread([proc, done] {
    proc->Wait();
    done->set_value();
  }).detach();
  // xdg-open ends quickly once the browser has the page; one that keeps running is taken as success.
  ended.wait_for(std::chrono::seconds(5));
  return Ok();
}

std::filesystem::path DownloadsDir() {
  std::string home = platform::GetenvOr("HOME");
  if (home.empty() || home[0] != '/') {
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : tmp;
  }
  return std::filesystem::path(home) / "Downloads";
}

view::Zone LocalZone() {
  return [](SystemTime t) {
    time_t secs = std::chrono::system_clock::to_time_t(t);
    struct tm local {};
    if (::localtime_r(&secs, &local) == nullptr) return std::chrono::seconds(0);
    return std::chrono::seconds(local.tm_gmtoff);
  };
}

std::filesystem::path LocalAppDataDir() {
  std::string data = platform::GetenvOr("XDG_DATA_HOME");
  if (!data.empty() && data[0] == '/') return std::filesystem::path(data) / "Ambertide";
  std::string home = platform::GetenvOr("HOME");
  if (!home.empty() && home[0] == '/') return std::filesystem::path(home) / ".local" / "share" / "Ambertide";
  std::error_code ec;
  return std::filesystem::temp_directory_path(ec) / ("ambertide-" + std::to_string(::getuid()));
}

}  // namespace ambertide::tray::shell
