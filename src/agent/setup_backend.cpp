#include "agent/setup_backend.h"

#include <algorithm>

#include "base/json_writer.h"
#include "base/version.h"
#include "config/config.h"
#include "enroll/command.h"
#include "localapi/records_json.h"
#include "platform/host.h"

namespace ambertide::agent {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kEnrollRefusals[] = {"self_enrollment_disabled", "device_limit_reached",
                                                "org_ambiguous",            "org_forbidden",
                                                "organization_inactive",    "agent_client_required",
                                                "email_domain_not_allowed"};
constexpr auto kTokenDeadline = 60s;
constexpr auto kFirstDelay = 60s;
constexpr auto kMaxDelay = std::chrono::seconds(3600);

std::unexpected<Error> NotManaged() { return Fail(localapi::kErrNotManaged); }

bool Enrolled(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(enroll::AgentJSONPath(dir), ec);
}

}  // namespace

std::string FormatDelay(std::chrono::seconds d) {
  auto h = std::chrono::duration_cast<std::chrono::hours>(d);
  auto m = std::chrono::duration_cast<std::chrono::minutes>(d - h);
  auto s = d - h - m;
  std::string out;
  if (h.count()) out += std::to_string(h.count()) + "h";
  if (h.count() || m.count()) out += std::to_string(m.count()) + "m";
  return out + std::to_string(s.count()) + "s";
}

SetupBackend::SetupBackend(Deps deps)
    : d_(std::move(deps)), started_(now()), events_([this] { return now(); }) {}

managed::Settings SetupBackend::current() {
  SystemTime at = now();
  {
    std::lock_guard lock(mu_);
    if (read_at_ && at - *read_at_ <= kSettingsCache) return ms_;
  }
  managed::Settings fresh = d_.settings ? d_.settings() : managed::Settings{};
  std::lock_guard lock(mu_);
  read_at_ = at;
  ms_ = fresh;
  return fresh;
}

void SetupBackend::refusedBeforeSetup(const std::string& host) {
  SystemTime at = now();
  events::Event e;
  e.id = "setup:" + host + ":" + FormatRFC3339Nano(at);
  e.occurred_at = at;
  e.app = host;
  e.kind = "blocked";
  e.reason = "sign_in_required";
  events_.Add(std::move(e));
}

bool SetupBackend::WaitEnrolled(const Ctx& ctx, std::chrono::nanoseconds d) {
  auto reg = ctx.OnCancel([this] {
    std::lock_guard lock(signal_mu_);
    signal_.notify_all();
  });
  std::unique_lock lock(signal_mu_);
  signal_.wait_for(lock, d, [&] { return enrolled_ || ctx.Done(); });
  bool was = enrolled_;
  enrolled_ = false;
  return was;
}

localapi::Status SetupBackend::Status(const Ctx&) {
  managed::Settings s = current();
  localapi::Status st;
  st.version = std::string(kVersion);
  st.started_at = started_;
  if (auto host = platform::HostName()) st.hostname = *host;
  st.managed = false;
  st.setup_required = true;
  if (auto url = config::ParseUrl(s.Server)) st.server = url->host;
  st.fail_mode = s.FailMode == "open" ? "open" : "closed";
  if (!s.Server.empty() && !s.AuthIssuer.empty()) {
    st.sign_in = localapi::SignIn{.issuer = s.AuthIssuer, .organization = s.Organization, .user_domain = s.UserDomain};
  }
  st.blocked_until_setup = d_.blocked && d_.blocked();
  st.checks.push_back(localapi::Check{.id = "service", .state = "ok", .since = started_});
  return st;
}

Result<std::string> SetupBackend::Diagnostics(const Ctx& ctx) {
  json::Writer w;
  w.BeginObject();
  w.Key("generated_at").String(FormatRFC3339Nano(now()));
  w.Key("status");
  localapi::WriteStatus(w, Status(ctx));
  w.EndObject();
  return w.Take();
}

localapi::EventsOut SetupBackend::Events(int64_t after) {
  auto page = events_.Since(after);
  return localapi::EventsOut{.events = std::move(page.events), .seq = page.seq};
}

ambertide::Status SetupBackend::EnrollSignIn(const Ctx& ctx, const localapi::SignInIn& in) {
  std::lock_guard lock(enrolling_);
  if (Enrolled(d_.dir)) return std::unexpected(localapi::RefusedError("already_enrolled"));
  managed::Settings s = current();
  if (s.Server.empty() || s.AuthIssuer.empty() || !d_.http) return NotManaged();
  Ctx call = Ctx::WithTimeout(ctx, kSignInDeadline);
  std::string hostname = enroll::HostnameOrUnknown(platform::HostName());
  std::string organization = s.Organization.empty() ? in.organization : s.Organization;
  enroll::PlatformError refused;
  auto result = enroll::EnrollBySignIn(call, *d_.http, s.Server, in.access_token, hostname, enroll::kOS, kVersion,
                                       organization, &refused);
  call.Cancel();
  if (!result) {
    if (Is(result.error(), enroll::kErrSignInNotAccepted)) {
      d_.log.Warn("enroll_sign_in", {{"error", "sign_in_rejected"}});
      return std::unexpected(localapi::RefusedError("sign_in_rejected"));
    }
    if (Is(result.error(), enroll::kErrPlatform) &&
        std::ranges::find(kEnrollRefusals, refused.Code) != std::end(kEnrollRefusals)) {
      d_.log.Warn("enroll_sign_in", {{"error", refused.Code}});
      return std::unexpected(localapi::RefusedError(refused.Code));
    }
    d_.log.Error("enroll_sign_in", {{"error", result.error()}});
    return std::unexpected(result.error());
  }
  managed::Settings forced = s;
  forced.TrustCA = true;
  // Under the lock no "agent.json" exists, so a key that a failed earlier attempt left is replaced.
  if (auto st = enroll::writeEnrollment(d_.dir, *result, d_.trust, d_.log, forced, true); !st) {
    d_.log.Error("enroll_sign_in_write", {{"error", st.error()}});
    return st;
  }
  d_.log.Info("enrolled", {{"method", "sign_in"}, {"device_id", result->DeviceID}});
  {
    std::lock_guard signal_lock(signal_mu_);
    enrolled_ = true;
  }
  signal_.notify_all();
  return Ok();
}

Result<std::string> SetupBackend::Activity(const Ctx&, SystemTime) { return NotManaged(); }
Result<warn::Answered> SetupBackend::AnswerWarn(const Ctx&, const localapi::WarnIn&) { return NotManaged(); }
Result<std::string> SetupBackend::Bundle(const Ctx&) { return NotManaged(); }
ambertide::Status SetupBackend::CheckUpdate(const Ctx&) { return NotManaged(); }
ambertide::Status SetupBackend::Feedback(const Ctx&, const localapi::FeedbackIn&) { return NotManaged(); }
Result<localapi::HookOut> SetupBackend::HookCheck(const Ctx&, const localapi::HookIn&) { return NotManaged(); }
ambertide::Status SetupBackend::Pause(const Ctx&, const localapi::PauseIn&) { return NotManaged(); }
Result<localapi::ReportOut> SetupBackend::Report(const Ctx&, const localapi::ReportIn&) { return NotManaged(); }
ambertide::Status SetupBackend::Resume(const Ctx&) { return NotManaged(); }
ambertide::Status SetupBackend::SignInUser(const Ctx&, const localapi::SignInIn&) { return NotManaged(); }
ambertide::Status SetupBackend::SignOutUser(const Ctx&) { return NotManaged(); }
ambertide::Status SetupBackend::SyncPolicy(const Ctx&) { return NotManaged(); }
ambertide::Status SetupBackend::TrustCA(const Ctx&) { return NotManaged(); }
Result<warn::Warning> SetupBackend::Warn(const Ctx&, const localapi::WarnIn&) { return NotManaged(); }

bool awaitEnrollment(const Ctx& ctx, SetupBackend& backend, const Logger& log) {
  const auto& d = backend.deps();
  std::chrono::seconds delay = kFirstDelay;
  std::optional<SystemTime> retry_at;
  bool logged_skip = false, logged_setup = false;
  while (true) {
    if (Enrolled(d.dir)) return true;
    managed::Settings s = backend.current();
    if (d.on_settings) d.on_settings(s);
    bool has_token = !s.Server.empty() && !s.EnrollmentToken.empty();
    if (has_token && enroll::revokedToken(d.dir, s.EnrollmentToken)) {
      if (!logged_skip) {
        log.Warn("enroll_skipped", {{"reason", "managed_token_of_a_revoked_device"},
                                    {"hint", "deploy a new enrollment token, or the user signs in"}});
        logged_skip = true;
      }
    } else if (has_token && (!retry_at || backend.now() >= *retry_at) && d.http) {
      enroll::Expected<enroll::Result> result = std::unexpected(Error("not attempted"));
      {
        std::lock_guard lock(backend.enrolling());
        if (Enrolled(d.dir)) return true;
        Ctx call = Ctx::WithTimeout(ctx, kTokenDeadline);
        result = enroll::enrollWithToken(call, *d.http, d.dir, d.trust, log, s,
                                         enroll::HostnameOrUnknown(platform::HostName()), kVersion, true);
        call.Cancel();
      }
      if (result) {
        log.Info("enrolled", {{"method", "token"}, {"device_id", result->DeviceID}});
        if (d.clear_token) {
          if (auto st = d.clear_token(); !st) log.Warn("clear_installer_token", {{"error", st.error()}});
        }
        return true;
      }
      log.Error("enroll", {{"error", result.error()}, {"retry_in", FormatDelay(delay)}});
      retry_at = backend.now() + delay;
      delay = std::min(delay * 2, kMaxDelay);
    } else if (!logged_setup) {
      log.Info("setup_required",
               {{"sign_in", !s.Server.empty() && !s.AuthIssuer.empty()},
                {"hint", "the user signs in from the Ambertide app, or set Server and EnrollmentToken in the "
                         "managed settings"}});
      logged_setup = true;
    }
    backend.WaitEnrolled(ctx, d.pass_interval);
    if (ctx.Done()) return false;
  }
}

}  // namespace ambertide::agent
