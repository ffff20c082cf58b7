// The entry of ambertide-tray: the command line (flags, help, exit codes), the single-instance locks, and
// the start of the two roles one executable plays: the menu process (no -window; the icon and its menu)
// and a window process (-window MODE; one page window), plus the -version, -status and
// -test-notification utilities.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tray/app/app.h"

namespace ambertide::tray::entry {

inline constexpr std::string_view kTrayVersion = "1.0.0";

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct Flags {
  std::string window;
  std::string event;
  bool hidden = false;
  bool version = false;
  bool status = false;
  bool test_notification = false;
};

// Parses the arguments after the program name; on an error (or -h) the message and the flag list go to
// err, and the exit code comes back instead.
struct Parsed {
  Flags flags;
  std::optional<int> exit_code;
};
Parsed ParseFlags(const std::vector<std::string>& args, std::ostream& err);

// A window mode's parameters.
struct Mode {
  std::string_view name;
  int width = 0;
  int height = 0;
  std::string_view title;  // a catalogue key; "Ambertide" (not translated) for the popover
};
// The mode of a -window value (exact, lower case), or none.
std::optional<Mode> FindMode(std::string_view name);
// The lock name of a window process: "window-" + mode, "window-popover-hidden" for a hidden popover.
std::string WindowLockName(std::string_view mode, bool hidden);
// The window's title in lang.
std::string WindowTitle(const Mode& mode, std::string_view lang);

// The -status output: {"activity": <the activity Reply>, "status": <the View>}, indented by two spaces,
// with a line feed.
std::string StatusJSON(const app::Reply& activity, const view::View& status);

// What the browser tests' wrapper (ambertide-tray-window) adds to a window process; empty in the program.
struct TestKnobs {
  std::string pipe;                      // the agent's address instead of the usual one
  std::string lang;                      // the page's first language instead of the agent's
  std::vector<std::string> engine_args;  // further web engine arguments (a DevTools port)
};

// The whole program; returns the exit code (a window process ends the process itself, below).
int Main(const std::vector<std::string>& args, const TestKnobs& knobs = {});

}  // namespace ambertide::tray::entry
