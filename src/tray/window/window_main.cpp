// ambertide-tray-window: a test-only window process. It opens one tray window against a live agent with the
// AgentOperations stand-in, so that browser tests and screenshots can run the real window machinery until
// the tray program's window mode calls window::Open itself.
//   ambertide-tray-window -window <mode> [-event N] [-hidden] [-lang xx] [-pipe NAME] [-devtools-port N]
//   ambertide-tray-window -print-page   (the assembled page on standard output)
// The agent's pipe is -pipe, else AMBERTIDE_AGENT_PIPE, else the default name. -devtools-port opens a
// DevTools port beside the host's own pipe, for a test driver to attach to the page.
#include <signal.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "tray/i18n/i18n.h"
#include "tray/ui/ui.h"
#include "tray/window/agent_operations.h"
#include "tray/window/window.h"

using namespace ambertide;
using namespace ambertide::tray;

int main(int argc, char** argv) {
  std::string mode = "popover", lang, pipe, port;
  int64_t event = 0;
  bool hidden = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        std::cerr << a << " needs a value\n";
        std::exit(2);
      }
      out = argv[++i];
    };
    std::string ev;
    if (a == "-window")
      value(mode);
    else if (a == "-lang")
      value(lang);
    else if (a == "-pipe")
      value(pipe);
    else if (a == "-devtools-port")
      value(port);
    else if (a == "-hidden")
      hidden = true;
    else if (a == "-print-page") {
      // The assembled page, for tests of the page alone (opened outside the tray with AT_FAKE answers).
      std::cout << ui::Page();
      return 0;
    } else if (a == "-event") {
      value(ev);
      event = ev.find_first_not_of("0123456789") == std::string::npos && !ev.empty() && ev.size() < 18
                  ? std::stoll(ev)
                  : 0;
    } else {
      std::cerr << "unknown flag " << a << "\n";
      return 2;
    }
  }
  struct Mode {
    const char* name;
    int w, h;
    const char* title;
  };
  static const Mode modes[] = {{"popover", 400, 660, "Ambertide"},
                               {"details", 760, 560, "Ambertide details"},
                               {"report", 500, 760, "Report an issue"},
                               {"notice", 440, 560, "What happened"}};
  const Mode* m = nullptr;
  for (const auto& x : modes) {
    if (mode == x.name) m = &x;
  }
  if (m == nullptr) {
    std::cerr << "-window must be popover, details, report or notice\n";
    return 2;
  }
  if (pipe.empty()) {
    const char* env = std::getenv("AMBERTIDE_AGENT_PIPE");
    pipe = env != nullptr && *env != '\0' ? env : R"(\\.\pipe\ambertide-agent)";
  }
  if (lang.empty()) lang = i18n::OS();
  window::Spec spec;
  spec.View = mode;
  spec.Lang = lang;
  spec.Title = mode == "popover" ? std::string("Ambertide") : i18n::T(lang, m->title);
  spec.Width = m->w;
  spec.Height = m->h;
  spec.Event = event;
  spec.Hidden = hidden;
  spec.App = std::make_shared<window::AgentOperations>(pipe, nullptr);
  if (hidden) {
    spec.Commands = std::make_shared<window::CommandQueue>();
    std::thread([q = spec.Commands] {
      std::string line;
      while (std::getline(std::cin, line)) {
        size_t b = line.find_first_not_of(" \t\r");
        size_t e = line.find_last_not_of(" \t\r");
        q->Push(b == std::string::npos ? std::string() : line.substr(b, e - b + 1));
      }
      q->Close();
    }).detach();
  }
  // SIGTERM and SIGINT close the window as the page's close does, so that its engine ends with it.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::thread([stop, app = spec.App] {
    int sig = 0;
    sigwait(&stop, &sig);
    app->Handle(std::chrono::steady_clock::now(), "close", "");
  }).detach();
  window::Env env = window::Env::Default();
  if (!port.empty()) env.extra_args.push_back("--remote-debugging-port=" + port);
  if (auto st = window::Open(spec, env); !st) {
    std::cerr << "level=ERROR msg=window error=\"" << st.error().text() << "\"\n";
    return 1;
  }
  return 0;
}
