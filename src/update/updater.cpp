#include "update/updater.h"

#include <openssl/evp.h>

#include <algorithm>

#include "base/strings.h"
#include "platform/atomic_file.h"
#include "update/version.h"

namespace ambertide::update {

namespace {

constexpr unsigned kExecutableMode = 0755;

// The URL with its user information (anything before "@" in the authority) hidden, for messages.
std::string Redacted(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  auto at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + "xxxxx" + std::string(url.substr(start + at));
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

bool AllowedArtifactURL(std::string_view url) {
  return url.starts_with("https://") || url.starts_with("http://127.0.0.1:") ||
         url.starts_with("http://localhost:");
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

OfferFn PlatformOffer(std::shared_ptr<net::HttpClient> http, std::string server, std::string device_key) {
  while (server.ends_with('/')) server.pop_back();
  return [http = std::move(http), url = server + "/agent/v1/update",
          key = std::move(device_key)](const Ctx& ctx) -> Result<std::optional<Offered>> {
    net::HttpRequest req;
    req.url = url;
    req.headers = {{"Authorization", "Bearer " + key}};
    req.limit = kMaxOfferBytes;
    req.timeout = kOfferTimeout;
    auto answer = http->Do(ctx, req);
    if (!answer) return std::unexpected(answer.error().Wrap("update offer"));
    switch (answer->status) {
      case 200: {
        std::string_view body = answer->body;
        auto offered = DecodeOffer(body.substr(0, std::min(body.size(), kMaxOfferBytes)));
        if (!offered) return std::unexpected(offered.error());
        return std::optional<Offered>(std::move(*offered));
      }
      case 204:
        return std::optional<Offered>();
      case 404:
      case 405:
        return Fail(kErrNoReleases);
      default:
        return Fail("update offer: platform answered " + std::to_string(answer->status));
    }
  };
}

std::chrono::steady_clock::duration FirstWait(std::chrono::minutes period) {
  if (period <= std::chrono::minutes::zero()) period = kDefaultPeriod;
  return std::min<std::chrono::steady_clock::duration>(period, kFirstCheckAtMost);
}

Updater::Updater(Options opts) : opts_(std::move(opts)) {}

void Updater::Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  if (opts_.Log) opts_.Log->Log(level, msg, attrs);
}

Result<std::string> Updater::Get(const Ctx& ctx, const std::string& url, size_t limit) {
  if (!opts_.HTTP) return Fail("update: no HTTP client");
  net::HttpRequest req;
  req.url = url;
  req.limit = limit + 1;
  req.timeout = kDownloadTimeout;
  auto answer = opts_.HTTP->Do(ctx, req);
  if (!answer) return std::unexpected(answer.error().Wrap("update"));
  if (answer->status != 200) {
    return Fail("update: " + Redacted(url) + " answered " + std::to_string(answer->status));
  }
  if (answer->body.size() > limit) return Fail(kErrTooLarge);
  return std::move(answer->body);
}

Result<std::optional<Updater::Fetched>> Updater::Fetch(const Ctx& ctx) {
  if (opts_.Offer) {
    auto offered = opts_.Offer(ctx);
    if (offered) {
      if (!*offered) return std::optional<Fetched>();
      if ((*offered)->Manifest.size() > kMaxManifestBytes) return Fail(kErrOfferTooLarge);
      return std::optional<Fetched>(
          Fetched{std::move((*offered)->Manifest), std::move((*offered)->Signature)});
    }
    if (!Is(offered.error(), kErrNoReleases)) return std::unexpected(offered.error());
  }
  if (opts_.ManifestURL.empty()) return std::optional<Fetched>();
  auto manifest = Get(ctx, opts_.ManifestURL, kMaxManifestBytes);
  if (!manifest) return std::unexpected(manifest.error());
  auto signature = Get(ctx, opts_.ManifestURL + ".sig", kMaxSignatureBytes);
  if (!signature) return std::unexpected(signature.error());
  return std::optional<Fetched>(Fetched{std::move(*manifest), std::move(*signature)});
}

Result<Updater::CheckResult> Updater::Check(const Ctx& ctx) {
  auto fetched = Fetch(ctx);
  if (!fetched) return std::unexpected(fetched.error());
  if (!*fetched) return CheckResult{};
  if (auto st = Verify(opts_.Key, (*fetched)->manifest, (*fetched)->signature); !st) {
    return std::unexpected(st.error());
  }
  auto manifest = DecodeManifest((*fetched)->manifest);
  if (!manifest) return std::unexpected(manifest.error().Wrap("update: manifest"));
  CheckResult out;
  if (Newer(manifest->Version, opts_.Current)) {
    auto failed = ReadFailed(files(), Paths(opts_.Binary));
    if (!failed) return std::unexpected(failed.error().Wrap("update"));
    if (std::find(failed->begin(), failed->end(), manifest->Version) == failed->end()) {
      out.artifact = ArtifactFor(*manifest, opts_.Platform);
    }
  }
  out.manifest = std::move(*manifest);
  return out;
}

Result<std::filesystem::path> Updater::Stage(const Ctx& ctx, const Manifest& m, const Artifact& a) {
  if (!AllowedArtifactURL(a.URL)) return Fail(kErrNotHttps);
  if (a.Size < 1 || a.Size > kMaxArtifactBytes) return Fail(kErrSizeRange);
  auto data = Get(ctx, a.URL, static_cast<size_t>(a.Size) + 1);
  if (!data) return std::unexpected(data.error());
  if (data->size() != static_cast<size_t>(a.Size) || !EqualFoldAscii(Sha256Hex(*data), a.SHA256)) {
    return Fail(kErrChecksum);
  }
  Paths paths(opts_.Binary);
  if (auto st = files().Write(paths.staged, *data, kExecutableMode); !st) {
    return std::unexpected(st.error().Wrap("update"));
  }
  Result<std::string> output = Fail("update: no way to run the staged binary");
  if (opts_.RunVersion) output = opts_.RunVersion(ctx, paths.staged);
  std::string reported = output ? std::string(TrimSpace(*output)) : std::string();
  if (!output || reported != m.Version) {
    (void)files().Remove(paths.staged);
    std::string text = "update: staged binary reports " + Quote(reported) + ", want " + Quote(m.Version);
    if (!output) return Fail(output.error().Rewrite(std::move(text)));
    return Fail(std::move(text));
  }
  return paths.staged;
}

Status Updater::Swap(std::string_view version) {
  return update::Swap(files(), opts_.Binary, opts_.Current, version, NowNanos());
}

Updater::CheckRecord Updater::LastCheck() const {
  std::lock_guard lock(mu_);
  return CheckRecord{checked_, check_fail_};
}

void Updater::Run(const Ctx& ctx, std::chrono::minutes period,
                  const std::function<void(const std::string& version)>& on_installed) {
  if (period <= std::chrono::minutes::zero()) period = kDefaultPeriod;
  std::chrono::steady_clock::duration wait = FirstWait(period);
  for (;;) {
    if (trigger_.Wait(ctx, wait) == Trigger::Woken::kCanceled) return;
    wait = period;
    auto checked = Check(ctx);
    {
      std::lock_guard lock(mu_);
      checked_ = std::chrono::system_clock::now();
      check_fail_ = !checked.has_value();
    }
    if (!checked) {
      if (ctx.Done()) return;
      Log(LogLevel::kWarn, "update_check_failed", {{"error", checked.error()}});
      continue;
    }
    if (!checked->artifact) continue;
    const std::string& version = checked->manifest->Version;
    Log(LogLevel::kInfo, "update_available", {{"from", opts_.Current}, {"to", version}});
    if (auto staged = Stage(ctx, *checked->manifest, *checked->artifact); !staged) {
      Log(LogLevel::kWarn, "update_stage_failed", {{"version", version}, {"error", staged.error()}});
      continue;
    }
    if (ctx.Done()) return;
    if (auto st = Swap(version); !st) {
      Log(LogLevel::kError, "update_swap_failed", {{"version", version}, {"error", st.error()}});
      continue;
    }
    Log(LogLevel::kInfo, "update_installed", {{"from", opts_.Current}, {"to", version}});
    if (on_installed) on_installed(version);
    return;
  }
}

}  // namespace ambertide::update
