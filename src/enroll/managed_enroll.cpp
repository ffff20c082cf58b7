#include "enroll/managed_enroll.h"

#include "config/config.h"

namespace ambertide::enroll {

namespace fs = std::filesystem;

Status writeEnrollment(const fs::path& dir, const Result& result, const TrustFn& trust, const Logger& log,
                       const managed::Settings& settings, bool force) {
  std::string fail_mode = settings.FailMode == "open" ? "open" : "closed";
  auto agent_json = Write(dir, result, settings.Server, "", fail_mode, force);
  Status st = agent_json ? Ok() : Status(std::unexpected(agent_json.error()));
  if (st && !settings.UpdateURL.empty()) {
    if (auto bad = config::CheckUpdateURL(settings.UpdateURL); !bad) {
      log.Warn("managed_update_url_ignored", {{"error", bad.error()}});
    } else {
      st = SetOption(*agent_json, "update_url", settings.UpdateURL);
    }
  }
  if (!st) {
    std::error_code ec;
    fs::remove(AgentJSONPath(dir), ec);
    return st;
  }
  if (settings.TrustCA && result.Config.CACertificatePEM && trust) {
    if (auto trusted = trust(dir / kOrgCAFile); !trusted) {
      log.Error("trust_ca", {{"error", trusted.error()}});
    } else {
      log.Info("ca_trusted", {{"source", "enrollment"}});
    }
  }
  return Ok();
}

Expected<Result> enrollWithToken(const Ctx& ctx, net::HttpClient& http, const fs::path& dir, const TrustFn& trust,
                                 const Logger& log, const managed::Settings& settings, std::string_view hostname,
                                 std::string_view version, bool force) {
  auto result = Enroll(ctx, http, settings.Server, settings.EnrollmentToken, hostname, kOS, version);
  if (!result) return result;
  if (auto st = writeEnrollment(dir, *result, trust, log, settings, force); !st) {
    return std::unexpected(st.error());
  }
  return result;
}

}  // namespace ambertide::enroll
