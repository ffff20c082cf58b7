#include <openssl/evp.h>

#include <boost/json/value.hpp>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/time.h"
#include "enroll/enroll.h"
#include "platform/atomic_file.h"
#include "securedir/securedir.h"

namespace ambertide::enroll {

namespace fs = std::filesystem;

namespace {

Error FsError(std::string_view what, const std::error_code& ec) {
  return Error(std::string(what) + ": " + ec.message());
}

// "revoked.json" is a record, not state the agent runs on, so a plain write is enough; its mode is set
// before any content is written.
Status WritePlain(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out)
    return std::unexpected(FsError("open " + path.string(), std::error_code(errno, std::generic_category())));
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  if (ec) return std::unexpected(FsError("chmod " + path.string(), ec));
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out)
    return std::unexpected(
        FsError("write " + path.string(), std::error_code(errno, std::generic_category())));
  return Ok();
}

}  // namespace

std::string tokenDigest(std::string_view token) {
  if (token.empty()) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(token.data(), token.size(), md, &n, EVP_sha256(), nullptr) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xf];
  }
  return out;
}

std::string RetirementFolderName(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto secs = floor<seconds>(now);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss hms{secs - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02ld%02ld%02ldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()));
  return buf;
}

Status retireEnrollment(const fs::path& dir, std::chrono::system_clock::time_point now,
                        std::string_view token) {
  fs::path folder = dir / kRevokedDir / RetirementFolderName(now);
  if (auto st = securedir::MkdirAll(folder); !st) return st;

  json::Writer w;
  w.BeginObject();
  w.Key("revoked_at").String(FormatRFC3339Nano(now));
  if (std::string digest = tokenDigest(token); !digest.empty()) w.Key("token_sha256").String(digest);
  w.EndObject();
  if (auto st = WritePlain(dir / kRevokedFile, w.str()); !st) return st;

  // "agent.json" goes last: until it is gone the agent still counts as enrolled.
  for (std::string_view name : {kPolicyFile, kDeviceKeyFile, kPauseSecretFile, kAgentJSONFile}) {
    std::error_code ec;
    // Asked first: a failed rename does not tell a missing file apart everywhere (Windows says EIO).
    if (fs::symlink_status(dir / name, ec).type() == fs::file_type::not_found) continue;
    fs::rename(dir / name, folder / name, ec);
    if (ec) {
      return std::unexpected(FsError("rename " + (dir / name).string() + " " + (folder / name).string(), ec));
    }
  }
  return Ok();
}

bool revokedToken(const fs::path& dir, std::string_view token) {
  auto data = platform::ReadFile(dir / kRevokedFile);
  if (!data || token.empty()) return false;
  auto value = json::Parse(*data);
  if (!value) return false;
  std::string revoked_at;
  std::string digest;
  json::ObjectDecoder d;
  d.String("revoked_at", &revoked_at).String("token_sha256", &digest);
  if (!d.Decode(*value, {.fold_case = true, .allow_unknown = true})) return false;
  return !digest.empty() && digest == tokenDigest(token);
}

}  // namespace ambertide::enroll
