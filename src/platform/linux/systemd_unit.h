// The text side of the agent's systemd service: the unit file written at installation, the edits an update
// makes to an existing unit (keeping whatever else an administrator put there), the quoting of command
// lines and assignments in unit files, and the "Key=Value" answers of "systemctl show". Plain functions, no
// I/O.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ambertide::platform::systemd {

// One word of a unit's command line (or, with command_line false, of an assignment such as Environment=):
// quoted and escaped when it needs it. "%" is doubled so that systemd takes it literally, and in a command
// line "$" too.
std::string QuoteWord(std::string_view word, bool command_line = true);
// The command line of ExecStart=: program and arguments, each quoted when needed.
std::string CommandLine(std::string_view program, const std::vector<std::string>& args);

struct UnitSettings {
  std::string display_name;              // Description=
  std::string description;               // X-Description=
  std::string exec_start;                // already a command line
  std::vector<std::string> environment;  // "NAME=value" assignments
  int restart_delay_ms = 1000;
};

// A new unit: automatic start (wanted by multi-user.target), a process of its own that reports readiness,
// restart after the delay on any failure (a non-zero exit code included) without a start limit, the stop
// request sent to the main process only, and 30 s to stop.
std::string RenderUnit(const UnitSettings& s);

// Sets key in section to value: the first assignment of the key is replaced and further ones removed; a
// missing key is added at the end of its section, a missing section at the end of the text. Comments,
// blank lines and every other line stay as they were.
std::string SetKey(std::string_view unit, std::string_view section, std::string_view key,
                   std::string_view value);
// The value of the first assignment of key in section; empty when there is none.
std::string GetKey(std::string_view unit, std::string_view section, std::string_view key);

// What an update sets on an existing unit: display name, description, command line and automatic start.
std::string UpdateUnit(std::string_view unit, const UnitSettings& s);
// What the recovery settings set: restart on failure after the delay, no start limit.
std::string SetRecovery(std::string_view unit, int restart_delay_ms);

// "Key=Value" lines of "systemctl show"; lines without "=" are skipped, the first value of a key wins.
std::map<std::string, std::string> ParseShow(std::string_view text);

}  // namespace ambertide::platform::systemd
