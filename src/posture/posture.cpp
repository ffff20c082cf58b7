#include "posture/posture.h"

#include <algorithm>
#include <charconv>

#include "base/strings.h"

namespace ambertide::posture {

namespace {

constexpr size_t kMaxOsVersionBytes = 100;

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The white-space-separated words of a line.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsAsciiSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsAsciiSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// A decimal integer with an optional sign and nothing else around it.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string Subkey(std::string_view parent, std::string_view child) {
  std::string out(parent);
  out.append("\\").append(child);
  return out;
}

// A value's text when it is a string value; missing, unreadable and other kinds count as empty.
std::string StringValue(const RegistryReader& reg, std::string_view path, std::string_view name) {
  auto v = reg.Get(path, name);
  if (!v || !*v) return {};
  return (*v)->AsString().value_or("");
}

class PlatformReader : public RegistryReader {
 public:
  explicit PlatformReader(const platform::Registry& reg) : reg_(reg) {}

  Result<bool> KeyExists(std::string_view path) const override { return reg_.KeyExists(Key(path)); }

  Result<std::optional<platform::RegistryValue>> Get(std::string_view path,
                                                     std::string_view name) const override {
    return reg_.Get(Key(path), name);
  }

  // A key that does not exist cannot be opened, which is an error here (not an empty list).
  Result<std::vector<std::string>> SubKeys(std::string_view path) const override {
    auto exists = reg_.KeyExists(Key(path));
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return Fail(KeyName(Key(path)) + ": the key does not exist");
    return reg_.SubKeyNames(Key(path));
  }

 private:
  static platform::RegKey Key(std::string_view path) {
    return platform::RegKey{platform::RegRoot::kLocalMachine, platform::RegView::k64, std::string(path)};
  }

  const platform::Registry& reg_;
};

}  // namespace

bool Posture::Equal(const Posture& other) const {
  return os_version == other.os_version && disk_encrypted == other.disk_encrypted &&
         firewall_on == other.firewall_on && mdm_managed == other.mdm_managed &&
         screen_lock == other.screen_lock && edr == other.edr;
}

void Posture::Write(json::Writer& w) const {
  auto flag = [&w](std::string_view key, const std::optional<bool>& v) {
    w.Key(key);
    if (v) {
      w.Bool(*v);
    } else {
      w.Null();
    }
  };
  w.BeginObject();
  if (!os_version.empty()) w.Key("os_version").String(os_version);
  flag("disk_encrypted", disk_encrypted);
  flag("firewall_on", firewall_on);
  flag("mdm_managed", mdm_managed);
  flag("screen_lock", screen_lock);
  w.Key("edr").BeginArray();
  for (const auto& name : edr) w.String(name);
  w.EndArray();
  w.EndObject();
}

std::string Posture::Json() const {
  json::Writer w;
  Write(w);
  return w.Take();
}

std::unique_ptr<RegistryReader> ReaderOf(const platform::Registry& reg) {
  return std::make_unique<PlatformReader>(reg);
}

std::string OsVersion(std::string_view product_name, std::string_view display_version,
                      std::string_view current_build) {
  constexpr std::string_view kOldName = "Windows 10";
  std::string product(product_name);
  auto build = ParseDecimal(current_build);
  if (build && *build >= 22000 && product.starts_with(kOldName)) {
    product = "Windows 11" + product.substr(kOldName.size());
  }
  std::string joined = product;
  joined.append(" ").append(display_version).append(" (").append(current_build).append(")");
  std::string out;
  for (char c : TrimSpace(joined)) {
    if (c >= 32 && c <= 126) out.push_back(c);
  }
  if (out.size() > kMaxOsVersionBytes) out.resize(kMaxOsVersionBytes);
  return out;
}

std::vector<std::string> ManageBdeCommand() { return {"manage-bde", "-status", "C:"}; }

std::vector<std::string> NetshFirewallCommand() {
  return {"netsh", "advfirewall", "show", "allprofiles", "state"};
}

std::optional<bool> ParseManageBde(std::string_view output) {
  for (std::string_view line : Lines(output)) {
    if (line.find("Protection Status:") != std::string_view::npos) {
      return line.find("Protection On") != std::string_view::npos;
    }
  }
  return std::nullopt;
}

std::optional<bool> ParseFirewallState(std::string_view output) {
  bool seen = false;
  for (std::string_view line : Lines(output)) {
    auto words = Fields(line);
    if (words.size() != 2 || !EqualFoldAscii(words[0], "State")) continue;
    if (!EqualFoldAscii(words[1], "ON")) return false;
    seen = true;
  }
  if (!seen) return std::nullopt;
  return true;
}

std::optional<bool> FromProgram(const ProgramResult& run, std::optional<bool> (*parse)(std::string_view)) {
  if (!run.Succeeded() && run.output.empty()) return std::nullopt;
  return parse(run.output);
}

std::string ReadOsVersion(const RegistryReader& reg) {
  auto exists = reg.KeyExists(kCurrentVersionKey);
  if (!exists || !*exists) return {};
  return OsVersion(StringValue(reg, kCurrentVersionKey, "ProductName"),
                   StringValue(reg, kCurrentVersionKey, "DisplayVersion"),
                   StringValue(reg, kCurrentVersionKey, "CurrentBuild"));
}

std::optional<bool> ReadMdmManaged(const RegistryReader& reg) {
  auto subkeys = reg.SubKeys(kEnrollmentsKey);
  if (!subkeys) return std::nullopt;
  for (const auto& name : *subkeys) {
    if (!StringValue(reg, Subkey(kEnrollmentsKey, name), "ProviderID").empty()) return true;
  }
  return false;
}

std::optional<bool> ReadScreenLock(const RegistryReader& reg) {
  auto v = reg.Get(kSystemPoliciesKey, "InactivityTimeoutSecs");
  if (!v || !*v) return std::nullopt;
  auto n = (*v)->AsInteger();
  if (!n) return std::nullopt;
  return *n != 0;
}

std::vector<std::string> ReadEdr(const RegistryReader& reg) {
  std::vector<std::string> found;
  for (const auto& product : kEdrProducts) {
    auto exists = reg.KeyExists(Subkey(kServicesKey, product.service));
    if (exists && *exists) found.emplace_back(product.name);
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

Posture Collect(const Ctx& ctx, const RegistryReader& reg, ProgramRunner& programs) {
  Posture p;
  p.os_version = ReadOsVersion(reg);
  p.disk_encrypted =
      FromProgram(programs.Run(ctx, ManageBdeCommand(), kProgramTimeout, Capture::kCombined), ParseManageBde);
  p.firewall_on = FromProgram(programs.Run(ctx, NetshFirewallCommand(), kProgramTimeout, Capture::kCombined),
                              ParseFirewallState);
  p.mdm_managed = ReadMdmManaged(reg);
  p.screen_lock = ReadScreenLock(reg);
  p.edr = ReadEdr(reg);
  return p;
}

Reporter::Reporter(CollectFn collect, Clock now) : collect_(std::move(collect)), now_(std::move(now)) {}

std::optional<Posture> Reporter::Next(const Ctx& ctx) {
  std::lock_guard lock(mu_);
  auto now = now_ ? now_() : std::chrono::steady_clock::now();
  if (!last_ || now - at_ >= kInterval) {
    Posture fresh = collect_(ctx);
    if (!last_ || !last_->Equal(fresh)) changed_ = true;
    last_ = std::move(fresh);
    at_ = now;
  }
  if (changed_ || !not_first_ || now - sent_ >= kInterval) {
    changed_ = false;
    not_first_ = true;
    sent_ = now;
    return *last_;
  }
  return std::nullopt;
}

}  // namespace ambertide::posture
