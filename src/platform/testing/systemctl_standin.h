// A systemctl stand-in for tests of the systemd service manager: a small shell script, put first on PATH,
// that records every call and keeps each unit's state in files of its own folder, so that a test can seed
// what systemd would answer and read back what was asked of it. Header-only; used by the platform, agent
// and process-level tests.
//
// Its folder holds: "calls" (one line per call, the arguments joined by spaces), "active-<unit>" (the
// ActiveState "show" answers; "start" writes "active", "stop" writes "inactive"), "pid-<unit>" (MainPID),
// "system-state" (what "is-system-running" prints, "running" by default), "fail-<verb>" (that verb fails
// with exit status 1 and this text on standard error), "stop-leaves" (the state a "stop" leaves, for a
// service that takes long to stop). LoadState is "loaded" while the unit file exists in the unit folder.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace ambertide::platform::testing {

class SystemctlStandIn {
 public:
  // dir: the stand-in's own folder (created); unit_dir: where the unit files are looked for.
  SystemctlStandIn(std::filesystem::path dir, std::filesystem::path unit_dir)
      : dir_(std::move(dir)), unit_dir_(std::move(unit_dir)) {
    std::filesystem::create_directories(dir_ / "bin");
    std::ofstream(dir_ / "calls", std::ios::trunc).flush();
    std::filesystem::path script = dir_ / "bin" / "systemctl";
    std::ofstream(script, std::ios::trunc) << Script();
    std::filesystem::permissions(script, std::filesystem::perms::owner_all |
                                             std::filesystem::perms::group_read |
                                             std::filesystem::perms::group_exec);
  }

  // The folder to put first on PATH.
  std::filesystem::path bin() const { return dir_ / "bin"; }
  // PATH with the stand-in first.
  std::string PathWithStandIn() const {
    const char* path = ::getenv("PATH");
    return bin().string() + ":" + (path ? path : "/usr/bin:/bin");
  }

  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "calls");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void ClearCalls() const { std::ofstream(dir_ / "calls", std::ios::trunc).flush(); }

  void Set(std::string_view file, std::string_view content) const {
    std::ofstream(dir_ / std::string(file), std::ios::trunc) << content << "\n";
  }
  void Clear(std::string_view file) const {
    std::error_code ec;
    std::filesystem::remove(dir_ / std::string(file), ec);
  }
  std::string Get(std::string_view file) const {
    std::ifstream in(dir_ / std::string(file));
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

 private:
  static std::string ShellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

  std::string Script() const {
    std::string head =
        "#!/bin/sh\ndir=" + ShellQuote(dir_.string()) + "\nunits=" + ShellQuote(unit_dir_.string());
    return head + "\n" + R"SH(echo "$*" >> "$dir/calls"
verb="$1"
if [ -f "$dir/fail-$verb" ]; then cat "$dir/fail-$verb" >&2; exit 1; fi
unit=""
for a in "$@"; do case "$a" in *.service) unit="$a";; esac; done
case "$verb" in
  is-system-running)
    if [ -f "$dir/system-state" ]; then cat "$dir/system-state"; else echo running; fi ;;
  show)
    if [ -f "$units/$unit" ]; then echo LoadState=loaded; else echo LoadState=not-found; fi
    if [ -f "$dir/active-$unit" ]; then echo "ActiveState=$(cat "$dir/active-$unit")"; else echo ActiveState=inactive; fi
    if [ -f "$dir/pid-$unit" ]; then echo "MainPID=$(cat "$dir/pid-$unit")"; else echo MainPID=0; fi ;;
  start) echo active > "$dir/active-$unit" ;;
  stop)
    if [ -f "$dir/stop-leaves" ]; then cp "$dir/stop-leaves" "$dir/active-$unit"; else echo inactive > "$dir/active-$unit"; fi ;;
  *) ;;
esac
exit 0
)SH";
  }

  std::filesystem::path dir_;
  std::filesystem::path unit_dir_;
};

}  // namespace ambertide::platform::testing
