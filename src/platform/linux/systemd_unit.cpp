#include "platform/linux/systemd_unit.h"

#include "base/strings.h"

namespace ambertide::platform::systemd {

namespace {

bool NeedsQuotes(std::string_view w) {
  if (w.empty() || w == ";") return true;
  for (unsigned char c : w) {
    if (c <= ' ' || c == 0x7f || c == '"' || c == '\'' || c == '\\') return true;
  }
  return false;
}

// One entry of a unit file: a section header, an assignment (with its continuation lines) or anything else
// (comments, blank lines, lines systemd would not understand), kept as written.
struct Entry {
  enum Kind { kSection, kAssign, kOther } kind = kOther;
  std::string text;  // the physical lines, joined by "\n"
  std::string name;  // the section's or the key's name
};

std::vector<Entry> ParseUnit(std::string_view unit) {
  std::vector<Entry> out;
  std::vector<std::string> lines = Split(unit, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (size_t i = 0; i < lines.size(); ++i) {
    Entry e;
    e.text = lines[i];
    std::string_view t = TrimSpace(lines[i]);
    if (t.starts_with('[') && t.ends_with(']')) {
      e.kind = Entry::kSection;
      e.name = std::string(t.substr(1, t.size() - 2));
    } else if (!t.empty() && t[0] != '#' && t[0] != ';') {
      if (t.find('=') != std::string_view::npos) {
        e.kind = Entry::kAssign;
        e.name = std::string(TrimSpace(t.substr(0, t.find('='))));
      }
      // A line ending in a backslash continues on the next one.
      while (TrimSpace(lines[i]).ends_with('\\') && i + 1 < lines.size()) {
        e.text += "\n" + lines[++i];
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::string Render(const std::vector<Entry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    out += e.text;
    out += '\n';
  }
  return out;
}

std::string Assignment(std::string_view key, std::string_view value) {
  return std::string(key) + "=" + std::string(value);
}

}  // namespace

std::string QuoteWord(std::string_view word, bool command_line) {
  std::string escaped;
  for (char c : word) {
    switch (c) {
      case '%':
        escaped += "%%";
        break;
      case '$':
        escaped += command_line ? "$$" : "$";
        break;
      case '\\':
        escaped += "\\\\";
        break;
      case '"':
        escaped += "\\\"";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\t':
        escaped += "\\t";
        break;
      case '\r':
        escaped += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          escaped += "\\x";
          escaped += kHex[(static_cast<unsigned char>(c) >> 4) & 0xf];
          escaped += kHex[static_cast<unsigned char>(c) & 0xf];
        } else {
          escaped += c;
        }
    }
  }
  if (!NeedsQuotes(word)) return escaped;
  return "\"" + escaped + "\"";
}

std::string CommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string out = QuoteWord(program);
  for (const auto& a : args) out += " " + QuoteWord(a);
  return out;
}

std::string RenderUnit(const UnitSettings& s) {
  std::string out;
  out += "[Unit]\n";
  out += Assignment("Description", s.display_name) + "\n";
  out += Assignment("X-Description", s.description) + "\n";
  out += "Wants=network-online.target\n";
  out += "After=network-online.target\n";
  // Like the recovery actions of a Windows service: every failure is followed by a restart.
  out += "StartLimitIntervalSec=0\n";
  out += "\n[Service]\n";
  out += "Type=notify\n";
  out += "NotifyAccess=main\n";
  out += Assignment("ExecStart", s.exec_start) + "\n";
  for (const auto& env : s.environment) out += Assignment("Environment", QuoteWord(env, false)) + "\n";
  out += "Restart=on-failure\n";
  out += "RestartSec=" + std::to_string(s.restart_delay_ms) + "ms\n";
  // The stop request goes to the service's own process, which stops its child in order.
  out += "KillMode=mixed\n";
  out += "TimeoutStopSec=30s\n";
  out += "\n[Install]\n";
  out += "WantedBy=multi-user.target\n";
  return out;
}

std::string SetKey(std::string_view unit, std::string_view section, std::string_view key,
                   std::string_view value) {
  std::vector<Entry> entries = ParseUnit(unit);
  std::string current;
  bool replaced = false;
  bool section_seen = false;
  size_t insert_at = 0;   // after the last non-blank entry of the section
  size_t header_end = 0;  // just after the header of the section's part that insert_at is in
  size_t current_header_end = 0;
  std::vector<Entry> out;
  for (auto& e : entries) {
    if (e.kind == Entry::kSection) current = e.name;
    bool in_section = current == section;
    if (in_section && e.kind == Entry::kAssign && e.name == key) {
      if (replaced) continue;
      e.text = Assignment(key, value);
      replaced = true;
    }
    out.push_back(std::move(e));
    if (in_section) {
      section_seen = true;
      if (out.back().kind == Entry::kSection) current_header_end = out.size();
      if (!TrimSpace(out.back().text).empty()) {
        insert_at = out.size();
        header_end = current_header_end;
      }
    }
  }
  if (!replaced) {
    Entry e{Entry::kAssign, Assignment(key, value), std::string(key)};
    // Behind a line that ends in a backslash (a continuation that the file never finished) the new line
    // would be read as part of it: it goes right under the section's header then.
    std::string_view before = insert_at > 0 ? TrimSpace(out[insert_at - 1].text) : std::string_view();
    if (section_seen && before.ends_with('\\') && !before.starts_with('#') && !before.starts_with(';')) {
      insert_at = header_end;
    }
    if (section_seen) {
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(insert_at), std::move(e));
    } else {
      if (!out.empty() && !TrimSpace(out.back().text).empty()) out.push_back(Entry{});
      out.push_back(Entry{Entry::kSection, "[" + std::string(section) + "]", std::string(section)});
      out.push_back(std::move(e));
    }
  }
  return Render(out);
}

std::string GetKey(std::string_view unit, std::string_view section, std::string_view key) {
  std::string current;
  for (const auto& e : ParseUnit(unit)) {
    if (e.kind == Entry::kSection) current = e.name;
    if (current == section && e.kind == Entry::kAssign && e.name == key) {
      std::string_view t = e.text;
      return std::string(TrimSpace(t.substr(t.find('=') + 1)));
    }
  }
  return {};
}

std::string UpdateUnit(std::string_view unit, const UnitSettings& s) {
  std::string out = SetKey(unit, "Unit", "Description", s.display_name);
  out = SetKey(out, "Unit", "X-Description", s.description);
  out = SetKey(out, "Service", "ExecStart", s.exec_start);
  return SetKey(out, "Install", "WantedBy", "multi-user.target");
}

std::string SetRecovery(std::string_view unit, int restart_delay_ms) {
  std::string out = SetKey(unit, "Unit", "StartLimitIntervalSec", "0");
  out = SetKey(out, "Service", "Restart", "on-failure");
  return SetKey(out, "Service", "RestartSec", std::to_string(restart_delay_ms) + "ms");
}

std::map<std::string, std::string> ParseShow(std::string_view text) {
  std::map<std::string, std::string> out;
  for (const auto& line : Split(text, '\n')) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key(TrimSpace(std::string_view(line).substr(0, eq)));
    if (key.empty()) continue;
    out.emplace(std::move(key), std::string(TrimSpace(std::string_view(line).substr(eq + 1))));
  }
  return out;
}

}  // namespace ambertide::platform::systemd
