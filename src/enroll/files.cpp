#include <boost/json/value.hpp>
#include <system_error>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "enroll/enroll.h"
#include "platform/atomic_file.h"
#include "securedir/securedir.h"

namespace ambertide::enroll {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Configuration files are written from a key-to-value map: members in byte order, two-space indentation,
// one final line feed.
std::string EncodeConfigMap(const bj::object& m) {
  return json::Write(m, json::WriteOptions{.sort_keys = true, .indent = 2}) + "\n";
}

std::string PathText(const fs::path& p) {
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

Status WriteFile(const fs::path& path, std::string_view data, unsigned mode) {
  return platform::WriteFileAtomic(path, data, platform::TempName::kHiddenRandom, mode);
}

// The key file is named by its full path so that the agent finds it whatever its working directory.
fs::path FullPath(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return ec ? p : abs.lexically_normal();
}

// Base32 (A-Z, 2-7, any case, "=" padding) of 16 bytes or more; the pause-code check reads it fully.
bool LooksLikeBase32Secret(std::string_view s) {
  size_t digits = 0;
  for (char c : s) {
    if (c == '=') continue;
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7');
    if (!ok) return false;
    ++digits;
  }
  return digits >= 26 && digits <= 1024;
}

}  // namespace

fs::path AgentJSONPath(const fs::path& dir) { return dir / kAgentJSONFile; }

Expected<fs::path> Write(const fs::path& dir, const Result& result, std::string_view server,
                         std::string_view listen, std::string_view fail_mode, bool force,
                         const UninstallSecretStore& store) {
  fs::path agent_json = AgentJSONPath(dir);
  if (auto st = securedir::Create(dir); !st) return std::unexpected(st.error());

  fs::path key_path = dir / kDeviceKeyFile;
  std::error_code ec;
  if (!force && fs::exists(key_path, ec)) {
    return Fail(PathText(key_path) +
                " already exists - this device is enrolled (use -force to enroll again)");
  }
  if (auto st = WriteFile(key_path, result.Key + "\n", platform::kOwnerOnly); !st) {
    return std::unexpected(st.error());
  }

  if (!result.UninstallSecret.empty() && store) {
    if (auto st = store(result.UninstallSecret); !st) return std::unexpected(st.error());
  }

  // A secret of another enrollment must not outlive it; one that is not base32 could never give a code.
  fs::path pause_secret = dir / kPauseSecretFile;
  if (LooksLikeBase32Secret(result.PauseSecret)) {
    if (auto st = WriteFile(pause_secret, result.PauseSecret + "\n", platform::kOwnerOnly); !st) {
      return std::unexpected(st.error());
    }
  } else if (fs::remove(pause_secret, ec); ec && ec != std::errc::no_such_file_or_directory) {
    return Fail("remove " + PathText(pause_secret) + ": " + ec.message());
  }

  const auto& ca = result.Config.CACertificatePEM;
  if (ca && !ca->empty()) {
    if (auto st = WriteFile(dir / kOrgCAFile, *ca, platform::kWorldReadable); !st) {
      return std::unexpected(st.error());
    }
  }

  // The device key itself never goes into the configuration; it names the key file instead.
  bj::object m;
  m["device_id"] = result.DeviceID;
  if (!fail_mode.empty()) m["fail_mode"] = fail_mode;
  m["forward_proxy"] = result.Config.ForwardProxy;
  if (result.Config.Hosts) {
    bj::array hosts;
    for (const auto& h : *result.Config.Hosts) hosts.emplace_back(h);
    m["hosts"] = std::move(hosts);
  } else {
    m["hosts"] = nullptr;
  }
  m["key_file"] = PathText(FullPath(key_path));
  if (!listen.empty()) m["listen"] = listen;
  const auto& pub = result.Config.PolicyPublicKey;
  if (pub && !pub->empty()) m["policy_public_key"] = *pub;
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  if (!server.empty()) m["server"] = server;

  if (auto st = WriteFile(agent_json, EncodeConfigMap(m), platform::kOwnerOnly); !st) {
    return std::unexpected(st.error());
  }
  return agent_json;
}

Status SetOption(const fs::path& path, std::string_view key, std::string_view value) {
  auto data = platform::ReadFile(path);
  if (!data) return std::unexpected(data.error());
  auto parsed = json::Parse(*data);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) {
    return Fail("json: cannot unmarshal " + std::string(json::KindName(*parsed)) + " into an object");
  }
  bj::object& m = parsed->get_object();
  m[key] = value;
  return WriteFile(path, EncodeConfigMap(m), platform::kOwnerOnly);
}

}  // namespace ambertide::enroll
