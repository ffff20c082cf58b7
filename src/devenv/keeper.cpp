#include "devenv/keeper.h"

#include <system_error>

#include "catrust/certificate.h"
#include "devenv/bundle.h"
#include "platform/atomic_file.h"
#include "platform/system_roots.h"

namespace ambertide::devenv {

namespace fs = std::filesystem;

Result<std::string> systemRoots() {
  auto pem = platform::SystemRootsPem();
  if (!pem || catrust::DecodePem(*pem) == std::nullopt) return Fail(kErrNoRoots);
  return pem;
}

Status Keeper::Sync(bool on, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Clock::duration refresh = Refresh == Clock::duration::zero() ? Clock::duration(kDefaultRefresh) : Refresh;
  if (on) {
    if (on_ && !err_ && built_ != Clock::time_point{} && now - built_ < refresh) return Ok();
    Status st = apply();
    on_ = st.has_value();
    err_ = st ? std::nullopt : std::optional<Error>(st.error());
    built_ = now;
    return st;
  }
  if (!on_ && !err_ && built_ != Clock::time_point{}) return Ok();
  Status st = EnvWriter->Remove();
  std::error_code ec;
  fs::remove(Dir / kBundleFile, ec);
  if (st && ec) st = Fail("remove " + (Dir / kBundleFile).string() + ": " + ec.message());
  if (st) bundle_ok_.clear();
  on_ = false;
  err_ = st ? std::nullopt : std::optional<Error>(st.error());
  built_ = now;
  return st;
}

std::pair<bool, std::optional<Error>> Keeper::State() const {
  std::lock_guard lock(mu_);
  return {on_, err_};
}

Status Keeper::apply() {
  auto roots = SystemRoots ? SystemRoots() : systemRoots();
  if (!roots || roots->empty()) return Fail(kErrNoRoots);
  std::string org_ca;
  if (auto text = platform::ReadFile(CAPath)) org_ca = std::move(*text);
  std::string bundle = BuildBundle(*roots, org_ca);
  fs::path bundle_path = Dir / kBundleFile;
  std::string hash = catrust::Sha256Hex(bundle);
  std::error_code ec;
  if (hash != bundle_ok_ || !fs::exists(bundle_path, ec)) {
    if (auto st = platform::WriteFileAtomic(bundle_path, bundle, platform::TempName::kDotTmp,
                                            platform::kWorldReadable);
        !st) {
      return st;
    }
    bundle_ok_ = hash;
  }
  std::string proxy = "http://" + Listen;
  std::string bundle_file = fs::absolute(bundle_path, ec).string();
  if (ec) bundle_file = bundle_path.string();
  std::vector<Var> vars = {
      {"HTTPS_PROXY", proxy},
      {"https_proxy", proxy},
      {"NO_PROXY", std::string(kNoProxy)},
      {"no_proxy", std::string(kNoProxy)},
      {"SSL_CERT_FILE", bundle_file},
      {"REQUESTS_CA_BUNDLE", bundle_file},
      {"CURL_CA_BUNDLE", bundle_file},
  };
  if (!org_ca.empty()) {
    std::string ca = fs::absolute(CAPath, ec).string();
    vars.push_back({"NODE_EXTRA_CA_CERTS", ec ? CAPath.string() : ca});
  }
  return EnvWriter->Apply(vars);
}

void keepDevEnv(const Ctx& ctx, Keeper& keeper, const std::function<bool()>& developer_tools,
                const Logger& log) {
  do {
    bool want = developer_tools();
    bool was_on = keeper.State().first;
    if (auto st = keeper.Sync(want, Keeper::Clock::now()); !st) {
      log.Warn("developer_tools_env", {{"on", want}, {"error", st.error()}});
    } else if (want != was_on) {
      log.Info("developer_tools_env", {{"on", want}});
    }
  } while (!ctx.WaitFor(kStepPeriod));
}

std::optional<Check> DeveloperToolsCheck(bool developer_tools, const Keeper& keeper) {
  if (!developer_tools) return std::nullopt;
  auto [on, err] = keeper.State();
  if (err) return Check{"warn", "env_failed"};
  return Check{"info", "on"};
}

}  // namespace ambertide::devenv
