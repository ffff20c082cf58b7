// ambertide-tray: the per-session icon, menu, notifications and windows.
#include <string>
#include <vector>

#include "tray/entry/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return ambertide::tray::entry::Main(args);
}
