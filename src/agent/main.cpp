// ambertide-agent: the agent service, its one-shot subcommands and the coding-assistant hook command.
#include <iostream>
#include <string>
#include <vector>

#include "agent/entry.h"
#include "notice/catalogue.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The notice texts are built into the program; a catalogue that does not decode is a broken build. The
  // hook command, started for each tool call of an assistant, shows none of them and skips the check, which
  // was a tenth of its start-up.
  bool hook = !args.empty() && args.front() == "hook";
  if (auto st = hook ? ambertide::Status{} : ambertide::notice::Init(); !st) {
    std::cerr << st.error().text() << "\n";
    return 1;
  }
  return ambertide::agent::Main(args);
}
