// A stand-in web engine for the Chromium host's tests, started by the host as "chromium" from the folder in
// WEBVIEW2_BROWSER_EXECUTABLE_FOLDER. It speaks the DevTools protocol on fds 3 and 4 as Chromium does with
// --remote-debugging-pipe, answering every command at once (the host must not lose an answer that comes
// back before it waits), except the start-up scripts: it holds their answers back for a while and notes
// any command that arrives meanwhile (a document must not be loaded before its scripts are in place). What
// it saw goes as lines to the file in FAKE_ENGINE_RECORD:
//   argv <argument>           each argument it was started with
//   blocked <mask>            the signal mask it inherited (hexadecimal, from /proc/self/status)
//   fd <number>               each open descriptor above 4
//   call <method>             each command, in order
//   early                     a command sent while a start-up script's answer was held back
#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tray/webhost/cdp.h"

namespace {

using namespace ambertide::tray::webhost;

std::ofstream record;

void Answer(int64_t id, const std::string& session, boost::json::object result) {
  boost::json::object o;
  o["id"] = id;
  o["result"] = std::move(result);
  if (!session.empty()) o["sessionId"] = session;
  std::string text = boost::json::serialize(o);
  text.push_back('\0');
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(4, rest.data(), rest.size());
    if (n <= 0) std::exit(1);
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

boost::json::object ResultOf(const std::string& method) {
  if (method == "Target.getTargets") {
    return {{"targetInfos", boost::json::array{boost::json::object{{"type", "page"}, {"targetId", "T1"}}}}};
  }
  if (method == "Target.attachToTarget") return {{"sessionId", "S1"}};
  if (method == "Browser.getWindowForTarget") return {{"windowId", 7}};
  if (method == "Browser.getWindowBounds") {
    return {{"bounds", boost::json::object{{"left", 0}, {"top", 0}, {"width", 400}, {"height", 660}}}};
  }
  if (method == "Runtime.evaluate")
    return {{"result", boost::json::object{{"value", boost::json::array{0, 0}}}}};
  if (method == "Page.navigate") return {{"frameId", "F1"}};
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // The descriptors it was given, before it opens any of its own.
  std::vector<int> inherited;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      int fd = std::atoi(e->d_name);
      if (e->d_name[0] != '.' && fd > 4 && fd != own) inherited.push_back(fd);
    }
    ::closedir(d);
  }
  const char* path = std::getenv("FAKE_ENGINE_RECORD");
  if (path == nullptr) return 2;
  record.open(path, std::ios::app);
  for (int i = 1; i < argc; ++i) record << "argv " << argv[i] << "\n";
  for (int fd : inherited) record << "fd " << fd << "\n";
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigBlk:"))
      record << "blocked " << line.substr(line.find_first_not_of(" \t", 7)) << "\n";
  }
  record.flush();

  cdp::Framer framer;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(3, buf, sizeof buf);
    if (n <= 0) return 0;
    framer.Feed(std::string_view(buf, static_cast<size_t>(n)));
    while (auto text = framer.Next()) {
      auto m = cdp::Parse(*text);
      if (!m || !m->id) continue;
      const std::string& method = m->method;
      record << "call " << method << "\n" << std::flush;
      if (method == "Browser.close") return 0;
      if (method == "Page.addScriptToEvaluateOnNewDocument") {
        // Held back: whatever the host sends meanwhile did not wait for this answer.
        pollfd p{3, POLLIN, 0};
        if (::poll(&p, 1, 300) > 0) {
          ssize_t more = ::read(3, buf, sizeof buf);
          if (more <= 0) return 0;
          framer.Feed(std::string_view(buf, static_cast<size_t>(more)));
          record << "early\n" << std::flush;
        }
      }
      Answer(*m->id, m->session_id, ResultOf(method));
    }
  }
}
