// ambertide-tray-window: the window process of ambertide-tray for the browser tests and screenshots. It is
// the tray program itself (its -window, -event and -hidden, its App, its locks and its exit codes) with a few
// test knobs taken off the command line first:
//   -lang xx             the page's first language instead of the agent's
//   -pipe NAME           the agent's address instead of AMBERTIDE_AGENT_PIPE or the default name
//   -devtools-port N     a DevTools port beside the window's own pipe, for a test driver to attach to
//   -print-page          prints the assembled page and exits (for tests of the page alone)
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "tray/entry/entry.h"
#include "tray/ui/ui.h"

using namespace ambertide::tray;

int main(int argc, char** argv) {
  entry::TestKnobs knobs;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    std::string_view name = a.substr(0, a.find('='));
    while (name.starts_with("-")) name.remove_prefix(1);
    if (name == "print-page") {
      std::cout << ui::Page();
      return 0;
    }
    std::string* knob = name == "lang" ? &knobs.lang : name == "pipe" ? &knobs.pipe : nullptr;
    std::string port;
    if (name == "devtools-port") knob = &port;
    if (knob == nullptr) {
      rest.emplace_back(a);
      continue;
    }
    if (a.find('=') != std::string_view::npos) {
      *knob = std::string(a.substr(a.find('=') + 1));
    } else if (i + 1 < argc) {
      *knob = argv[++i];
    } else {
      std::cerr << "flag needs an argument: " << a << "\n";
      return 2;
    }
    if (!port.empty()) knobs.engine_args.push_back("--remote-debugging-port=" + port);
  }
  return entry::Main(rest, knobs);
}
