// Whether this agent updates itself and with what: the build's release key and default manifest URL, the
// artifact key of the platform it was built for, and the rules that make an updater from the agent's
// configuration (or none).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/logger.h"
#include "net/http_client.h"
#include "update/updater.h"

namespace ambertide::update {

// Build settings (CMake cache variables AMBERTIDE_RELEASE_KEY and AMBERTIDE_UPDATE_URL): the vendor's
// Ed25519 release key as standard base64 of its 32 bytes (empty: no updates), and the manifest URL used
// when the configuration names none.
std::string_view BuiltinReleaseKey();
std::string_view BuiltinManifestURL();
// The artifact key of the platform this agent was built for ("windows_amd64", "linux_amd64").
std::string_view BuiltinPlatform();

struct UpdaterSettings {
  std::string UpdateURL;  // the configuration's "update_url"
  std::string Server;     // the configuration's "server"
  std::string DeviceKey;  // the device key, for the platform's offer
  std::string Version;    // the running version
  std::string ReleaseKey{BuiltinReleaseKey()};
  std::string DefaultURL{BuiltinManifestURL()};
  std::string Platform{BuiltinPlatform()};
  // One client for downloads and offers; each request carries its own timeout (300 s, 30 s).
  std::shared_ptr<net::HttpClient> HTTP;
  const Logger* Log = nullptr;
  RunVersionFn RunVersion;                                    // none: update::RunVersion
  std::function<Result<std::filesystem::path>()> Executable;  // none: the running executable
};

// The updater for this configuration, or none: no release key, neither manifest URL nor server, or the
// version "dev". A release key that does not parse logs "update_key", an executable path that cannot be
// found "update_executable" (both errors), and there is no updater.
std::unique_ptr<Updater> NewUpdater(const UpdaterSettings& s);

}  // namespace ambertide::update
