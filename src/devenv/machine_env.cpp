#include "devenv/machine_env.h"

#include <algorithm>
#include <system_error>

#include "base/base64.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "platform/atomic_file.h"
#include "platform/settings_change.h"

namespace ambertide::devenv {

namespace fs = std::filesystem;
namespace bj = boost::json;
using platform::RegistryValue;
using platform::RegKind;

const std::vector<std::string>& ManagedNames() {
  static const std::vector<std::string> names = {"HTTPS_PROXY",    "https_proxy",        "NO_PROXY",
                                                 "no_proxy",       "SSL_CERT_FILE",      "REQUESTS_CA_BUNDLE",
                                                 "CURL_CA_BUNDLE", "NODE_EXTRA_CA_CERTS"};
  return names;
}

namespace {

class MachineEnv : public Registry {
 public:
  explicit MachineEnv(platform::Registry& reg) : reg_(reg) {}
  Result<std::optional<RegistryValue>> Get(std::string_view name) override { return reg_.Get(Key(), name); }
  Status Set(std::string_view name, const RegistryValue& value) override {
    return reg_.Set(Key(), name, value);
  }
  Status Delete(std::string_view name) override { return reg_.DeleteValue(Key(), name); }
  void Broadcast() override { platform::BroadcastEnvironmentChange(); }

 private:
  static platform::RegKey Key() {
    return {platform::RegRoot::kLocalMachine, platform::RegView::k64, std::string(kEnvironmentKey)};
  }
  platform::Registry& reg_;
};

void WriteValue(json::Writer& w, const RegistryValue& v) {
  if (v.kind == RegKind::kSz) {
    w.String(v.str);
    return;
  }
  w.BeginObject().Key("kind").String(platform::KindName(v.kind));
  switch (v.kind) {
    case RegKind::kExpandSz:
      w.Key("str").String(v.str);
      break;
    case RegKind::kMultiSz:
      w.Key("strs").BeginArray();
      for (const auto& s : v.strs) w.String(s);
      w.EndArray();
      break;
    case RegKind::kBinary:
      w.Key("bin").String(Base64Encode(v.bin));
      break;
    case RegKind::kDword:
      w.Key("dword").Uint(v.num);
      break;
    case RegKind::kQword:
      w.Key("qword").Uint(v.num);
      break;
    case RegKind::kSz:
      break;
  }
  w.EndObject();
}

Result<RegistryValue> ReadValue(const bj::value& v) {
  if (v.is_string()) return RegistryValue::Sz(std::string(v.get_string()));
  if (!v.is_object()) return Fail("devenv: a saved value is neither text, null nor an object");
  const bj::object& o = v.get_object();
  auto text = [&](std::string_view key) -> Result<std::string> {
    auto it = o.find(key);
    if (it == o.end()) return std::string();
    if (!it->value().is_string()) return Fail("devenv: a saved \"" + std::string(key) + "\" is not text");
    return std::string(it->value().get_string());
  };
  auto kind_text = text("kind");
  if (!kind_text) return std::unexpected(kind_text.error());
  auto kind = platform::ParseKind(*kind_text);
  if (!kind) return Fail("devenv: unknown saved kind \"" + *kind_text + "\"");
  RegistryValue out;
  out.kind = *kind;
  switch (*kind) {
    case RegKind::kSz:
    case RegKind::kExpandSz: {
      auto s = text("str");
      if (!s) return std::unexpected(s.error());
      out.str = *s;
      break;
    }
    case RegKind::kMultiSz: {
      auto it = o.find("strs");
      if (it != o.end()) {
        if (!it->value().is_array()) return Fail("devenv: a saved \"strs\" is not a list");
        for (const auto& s : it->value().get_array()) {
          if (!s.is_string()) return Fail("devenv: a saved \"strs\" holds a non-text");
          out.strs.emplace_back(s.get_string());
        }
      }
      break;
    }
    case RegKind::kBinary: {
      auto s = text("bin");
      if (!s) return std::unexpected(s.error());
      auto bytes = Base64Decode(*s);
      if (!bytes) return std::unexpected(bytes.error());
      out.bin = *bytes;
      break;
    }
    case RegKind::kDword:
    case RegKind::kQword: {
      auto it = o.find(*kind == RegKind::kDword ? "dword" : "qword");
      if (it != o.end()) {
        if (it->value().is_uint64()) {
          out.num = it->value().get_uint64();
        } else if (it->value().is_int64() && it->value().get_int64() >= 0) {
          out.num = static_cast<uint64_t>(it->value().get_int64());
        } else {
          return Fail("devenv: a saved number is not a whole number");
        }
        if (*kind == RegKind::kDword && out.num > 0xffffffffu)
          return Fail("devenv: a saved dword is too large");
      }
      break;
    }
  }
  return out;
}

}  // namespace

std::unique_ptr<Registry> machineEnv(platform::Registry& reg) { return std::make_unique<MachineEnv>(reg); }

std::string EncodeSaved(const Saved& saved) {
  Saved sorted = saved;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Writer w;
  w.BeginObject();
  for (const auto& [name, value] : sorted) {
    w.Key(name);
    if (value) {
      WriteValue(w, *value);
    } else {
      w.Null();
    }
  }
  w.EndObject();
  return w.Take();
}

Result<Saved> DecodeSaved(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return Fail("devenv: the state is not a JSON object");
  Saved out;
  for (const auto& name : ManagedNames()) {
    auto it = v->get_object().find(name);
    if (it == v->get_object().end() || it->value().is_null()) {
      out.emplace_back(name, std::nullopt);
      continue;
    }
    auto value = ReadValue(it->value());
    if (!value) return std::unexpected(value.error());
    out.emplace_back(name, std::move(*value));
  }
  return out;
}

Status Windows::Restore(const std::string& name, const Saved& saved) {
  for (const auto& [n, value] : saved) {
    if (n != name) continue;
    if (value) return Reg->Set(name, *value);
    return Reg->Delete(name);
  }
  return Reg->Delete(name);
}

Status Windows::Apply(const std::vector<Var>& vars) {
  Saved saved;
  auto text = platform::ReadFile(StatePath);
  auto decoded = text ? DecodeSaved(*text) : Result<Saved>(Fail("missing"));
  if (decoded) {
    saved = std::move(*decoded);
  } else {
    // The values before the agent's first change, saved before anything is written.
    for (const auto& name : ManagedNames()) {
      auto value = Reg->Get(name);
      if (!value) return std::unexpected(value.error().Wrap("devenv: read " + name));
      saved.emplace_back(name, std::move(*value));
    }
    if (auto st = platform::WriteFileAtomic(StatePath, EncodeSaved(saved), platform::TempName::kDotTmp,
                                            platform::kOwnerOnly);
        !st) {
      return std::unexpected(st.error().Wrap("devenv: save previous values"));
    }
  }
  for (const auto& var : vars) {
    if (auto st = Reg->Set(var.Name, RegistryValue::Sz(var.Value)); !st) return st;
  }
  for (const auto& name : ManagedNames()) {
    bool given = std::any_of(vars.begin(), vars.end(), [&](const Var& v) { return v.Name == name; });
    if (given) continue;
    if (auto st = Restore(name, saved); !st) return st;
  }
  Reg->Broadcast();
  return Ok();
}

Status Windows::Remove() {
  auto text = platform::ReadFile(StatePath);
  if (!text) return Ok();
  auto saved = DecodeSaved(*text);
  if (!saved) return Ok();
  std::vector<std::string> errors;
  for (const auto& name : ManagedNames()) {
    if (auto st = Restore(name, *saved); !st) errors.push_back(st.error().text());
  }
  Reg->Broadcast();
  if (!errors.empty()) {
    std::string joined;
    for (const auto& e : errors) joined += (joined.empty() ? "" : "\n") + e;
    return Fail(joined);
  }
  std::error_code ec;
  fs::remove(StatePath, ec);
  if (ec) return Fail("remove " + StatePath.string() + ": " + ec.message());
  return Ok();
}

Status RemoveMachineEnv(const fs::path& dir, platform::Registry& reg) {
  auto env = machineEnv(reg);
  return Windows(env.get(), dir / kStateFile).Remove();
}

}  // namespace ambertide::devenv
