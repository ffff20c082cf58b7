// ambertide-agent: the agent service, its one-shot subcommands and the coding-assistant hook command.
#include <iostream>
#include <string>
#include <vector>

#include "agent/entry.h"
#include "notice/catalogue.h"

int main(int argc, char** argv) {
  // The notice texts are built into the program; a catalogue that does not decode is a broken build.
  if (auto st = ambertide::notice::Init(); !st) {
    std::cerr << st.error().text() << "\n";
    return 1;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  return ambertide::agent::Main(args);
}
