// The updater: asks the platform for a release offered to this device (or reads the release manifest at
// its URL), checks the manifest against the vendor's release key, downloads and checks the artifact,
// makes the staged file report its version, and swaps it in. Its loop runs on a thread of its own; the
// local API asks for a check at once through CheckNow, and the status reads when the last check ran.
//
// Blocking throughout: Run, Check and Stage make network calls and start a process, so they belong on a
// thread of the run loop's blocking tasks, never on an I/O thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/time.h"
#include "net/http_client.h"
#include "update/files.h"
#include "update/manifest.h"
#include "update/swap.h"
#include "update/trigger.h"

namespace ambertide::update {

inline constexpr ErrorId kErrNoReleases{"update: the platform offers no releases"};
inline constexpr ErrorId kErrOfferTooLarge{"update: offered manifest too large"};
inline constexpr ErrorId kErrTooLarge{"update: response too large"};
inline constexpr ErrorId kErrNotHttps{"update: artifact URL must be https"};
inline constexpr ErrorId kErrSizeRange{"update: artifact size out of range"};
inline constexpr ErrorId kErrChecksum{"update: download does not match the manifest checksum"};

inline constexpr int64_t kMaxArtifactBytes = 128LL * 1024 * 1024;
inline constexpr std::chrono::seconds kDownloadTimeout{300};
inline constexpr std::chrono::seconds kOfferTimeout{30};
inline constexpr std::chrono::seconds kFirstCheckAtMost{60};
inline constexpr std::chrono::minutes kDefaultPeriod{360};

// The platform's offer: the manifest and its signature; nothing when the platform offers no update (its
// answer 204); kErrNoReleases when it makes no offers at all (the manifest URL is asked instead).
using OfferFn = std::function<Result<std::optional<Offered>>(const Ctx&)>;
// Runs an executable with the single argument "-version" and answers its standard output.
using RunVersionFn = std::function<Result<std::string>(const Ctx&, const std::filesystem::path&)>;

// The offer from GET <server>/agent/v1/update with the device key, over http (30-second timeout).
OfferFn PlatformOffer(std::shared_ptr<net::HttpClient> http, std::string server, std::string device_key);

// The wait before the first check: the shorter of the period and a minute.
std::chrono::steady_clock::duration FirstWait(std::chrono::minutes period);

struct Options {
  std::string ManifestURL;       // its signature is at the same URL with ".sig" appended; empty: none
  PublicKey Key;                 // the release key, 32 raw bytes
  std::string Current;           // the running version
  std::filesystem::path Binary;  // the running executable, symbolic links resolved
  std::string Platform;          // the artifact key of this build ("windows_amd64", "linux_amd64")
  std::shared_ptr<net::HttpClient> HTTP;  // manifest and artifact downloads (300-second timeout)
  const Logger* Log = nullptr;
  RunVersionFn RunVersion;
  OfferFn Offer;             // none: only the manifest URL
  FileOps* Files = nullptr;  // none: the real file system
};

class Updater {
 public:
  explicit Updater(Options opts);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  struct CheckResult {
    std::optional<Manifest> manifest;  // none: nothing to look at
    std::optional<Artifact> artifact;  // none: no update
  };
  // Fetches and verifies the manifest; an artifact only for a newer version that never failed here.
  Result<CheckResult> Check(const Ctx& ctx);
  // Downloads, checks and stages the artifact as Binary + ".new"; answers its path.
  Result<std::filesystem::path> Stage(const Ctx& ctx, const Manifest& m, const Artifact& a);
  // Puts the staged file in place of Binary (see swap.h).
  Status Swap(std::string_view version);

  // Waits (the first time FirstWait, then period, or until CheckNow), checks, and stages and swaps a newer
  // release; after an installation calls on_installed with its version and returns. Returns when ctx is
  // cancelled. A non-positive period means kDefaultPeriod.
  void Run(const Ctx& ctx, std::chrono::minutes period,
           const std::function<void(const std::string& version)>& on_installed);

  // Asks the loop for a check at once; never blocks (an entry already waiting is enough).
  void CheckNow() { trigger_.TryPut(); }

  struct CheckRecord {
    SystemTime at{};      // zero: no check yet
    bool failed = false;  // the check ended with an error
  };
  // When the last check finished and whether it failed (the status's "update_checked", "update_error").
  CheckRecord LastCheck() const;
  CheckRecord Checked() const { return LastCheck(); }

  // The start-up check and the confirmation for this executable and version (see swap.h).
  StartCheck OnStart() { return update::OnStart(opts_.Binary, opts_.Current, files()); }
  Status Commit() { return update::Commit(opts_.Binary, opts_.Current, files()); }

  const Options& options() const { return opts_; }

 private:
  struct Fetched {
    std::string manifest;
    std::string signature;
  };
  Result<std::optional<Fetched>> Fetch(const Ctx& ctx);
  Result<std::string> Get(const Ctx& ctx, const std::string& url, size_t limit);
  FileOps& files() { return opts_.Files ? *opts_.Files : RealFiles(); }
  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) const;

  Options opts_;
  Trigger trigger_;
  mutable std::mutex mu_;
  SystemTime checked_{};
  bool check_fail_ = false;
};

}  // namespace ambertide::update
