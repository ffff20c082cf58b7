#include "update/setup.h"

#include "platform/host.h"
#include "update/run_version.h"

namespace ambertide::update {

std::string_view BuiltinReleaseKey() { return AMBERTIDE_RELEASE_KEY; }
std::string_view BuiltinManifestURL() { return AMBERTIDE_UPDATE_URL; }
std::string_view BuiltinPlatform() { return AMBERTIDE_UPDATE_PLATFORM; }

std::unique_ptr<Updater> NewUpdater(const UpdaterSettings& s) {
  std::string url = s.UpdateURL.empty() ? s.DefaultURL : s.UpdateURL;
  if (s.ReleaseKey.empty() || (url.empty() && s.Server.empty()) || s.Version == "dev") return nullptr;
  auto key = ParsePublicKey(s.ReleaseKey);
  if (!key) {
    if (s.Log) s.Log->Error("update_key", {{"error", key.error()}});
    return nullptr;
  }
  auto exe = s.Executable ? s.Executable() : platform::ExecutablePath();
  if (!exe) {
    if (s.Log) s.Log->Error("update_executable", {{"error", exe.error()}});
    return nullptr;
  }
  Options o;
  o.ManifestURL = std::move(url);
  o.Key = std::move(*key);
  o.Current = s.Version;
  o.Binary = std::move(*exe);
  o.Platform = s.Platform;
  o.HTTP = s.HTTP;
  o.Log = s.Log;
  o.RunVersion = s.RunVersion ? s.RunVersion : RunVersionFn(&update::RunVersion);
  if (!s.Server.empty() && !s.DeviceKey.empty()) o.Offer = PlatformOffer(s.HTTP, s.Server, s.DeviceKey);
  return std::make_unique<Updater>(std::move(o));
}

}  // namespace ambertide::update
