#include "enroll/enroll.h"

#include <boost/json/value.hpp>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "config/config.h"

namespace ambertide::enroll {

namespace bj = boost::json;

namespace {

constexpr std::string_view kServerRule = "server must be an https:// URL (http:// only for localhost)";

json::ObjectDecoder::Setter OptionalString(std::string_view key, std::optional<std::string>* out) {
  return [out, k = std::string(key)](const bj::value& v) -> Status {
    if (!v.is_string()) return std::unexpected(json::TypeError(v, k, "string"));
    *out = std::string(v.get_string());
    return Ok();
  };
}

// The answer is matched like the platform's other records: keys without regard to case, unknown keys
// skipped, null leaving a member unset.
constexpr json::DecodeOptions kAnswerOptions{.fold_case = true, .allow_unknown = true};

Status DecodeDeviceConfig(const bj::value& v, DeviceConfig* out) {
  json::ObjectDecoder d;
  d.String("forward_proxy", &out->ForwardProxy)
      .Custom("hosts",
              [out](const bj::value& hv) -> Status {
                if (!hv.is_array()) return std::unexpected(json::TypeError(hv, "hosts", "array of strings"));
                std::vector<std::string> hosts;
                for (const auto& h : hv.get_array()) {
                  if (!h.is_string()) return std::unexpected(json::TypeError(h, "hosts", "string"));
                  hosts.emplace_back(h.get_string());
                }
                out->Hosts = std::move(hosts);
                return Ok();
              })
      .Custom("ca_certificate_pem", OptionalString("ca_certificate_pem", &out->CACertificatePEM))
      .Custom("policy_public_key", OptionalString("policy_public_key", &out->PolicyPublicKey));
  return d.Decode(v, kAnswerOptions);
}

Expected<Result> Post(const Ctx& ctx, net::HttpClient& http, std::string_view server, std::string_view path,
                      std::string_view bearer, std::string body, PlatformError* refused) {
  auto base = PlatformBase(server);
  if (!base) return std::unexpected(base.error());
  net::HttpRequest req;
  req.method = "POST";
  req.url = *base + std::string(path);
  req.headers = {{"Content-Type", "application/json"}};
  if (!bearer.empty()) req.headers.push_back({"Authorization", "Bearer " + std::string(bearer)});
  req.body = std::move(body);
  req.limit = kMaxAnswerBytes;
  req.timeout = kHttpTimeout;
  auto answer = http.Do(ctx, req);
  if (!answer) return std::unexpected(answer.error().Wrap("enroll"));
  std::string_view got = answer->body;
  if (got.size() > kMaxAnswerBytes) got = got.substr(0, kMaxAnswerBytes);
  if (answer->status == 201) return DecodeResult(got);
  PlatformError pe = DecodePlatformError(answer->status, got);
  if (refused != nullptr) *refused = pe;
  return std::unexpected(pe.ToError());
}

}  // namespace

std::string Request::Json() const {
  json::Writer w;
  w.BeginObject();
  w.Key("token").String(Token);
  w.Key("hostname").String(Hostname);
  w.Key("os").String(OS);
  w.Key("agent_version").String(AgentVersion);
  w.EndObject();
  return w.Take();
}

std::string SignInRequest::Json() const {
  json::Writer w;
  w.BeginObject();
  w.Key("hostname").String(Hostname);
  w.Key("os").String(OS);
  w.Key("agent_version").String(AgentVersion);
  if (!Organization.empty()) w.Key("organization").String(Organization);
  w.EndObject();
  return w.Take();
}

Expected<Result> DecodeResult(std::string_view body) {
  if (body.size() > kMaxAnswerBytes) body = body.substr(0, kMaxAnswerBytes);
  auto value = json::ParseFirst(body);
  if (!value) return std::unexpected(value.error().Wrap("enroll: unreadable response"));
  Result r;
  json::ObjectDecoder d;
  d.String("device_id", &r.DeviceID)
      .String("key", &r.Key)
      .String("uninstall_secret", &r.UninstallSecret)
      .String("pause_secret", &r.PauseSecret)
      .Custom("config", [&r](const bj::value& v) { return DecodeDeviceConfig(v, &r.Config); });
  if (auto st = d.Decode(*value, kAnswerOptions); !st) {
    return std::unexpected(st.error().Wrap("enroll: unreadable response"));
  }
  // The key is sent as a credential everywhere; without it, or without the forward proxy, the device
  // could not work, so nothing of this answer is kept.
  if (r.Key.size() < 3 || !r.Key.starts_with("at_") || r.Config.ForwardProxy.empty()) {
    return Fail("enroll: response is missing the key or forward-proxy URL");
  }
  return r;
}

std::string PlatformError::Text() const {
  return "enroll: platform answered " + std::to_string(Status) + " " + Code + " " + Title;
}

Error PlatformError::ToError() const { return Error(kErrPlatform).Rewrite(Text()); }

PlatformError DecodePlatformError(int status, std::string_view body) {
  PlatformError pe{.Status = status};
  auto value = json::ParseFirst(body);
  if (!value || !value->is_object()) return pe;
  // Each member on its own: a badly typed "code" still leaves a readable "title".
  for (const auto& member : value->get_object()) {
    if (!member.value().is_string()) continue;
    if (EqualFoldAscii(member.key(), "code")) pe.Code = member.value().get_string();
    if (EqualFoldAscii(member.key(), "title")) pe.Title = member.value().get_string();
  }
  return pe;
}

Expected<std::string> PlatformBase(std::string_view server) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  if (!config::CheckUpdateURL(server)) return Fail(std::string(kServerRule));
  auto url = config::ParseUrl(server);
  if (!url) return Fail(std::string(kServerRule));
  return url->String();
}

Expected<Result> Enroll(const Ctx& ctx, net::HttpClient& http, std::string_view server,
                        std::string_view token, std::string_view hostname, std::string_view os,
                        std::string_view agent_version, PlatformError* refused) {
  Request req{std::string(token), std::string(hostname), std::string(os), std::string(agent_version)};
  PlatformError pe;
  auto r = Post(ctx, http, server, kEnrollPath, "", req.Json(), &pe);
  if (!r && Is(r.error(), kErrPlatform)) {
    if (refused != nullptr) *refused = pe;
    if (pe.Status == 401) return Fail(kErrTokenRejected);
  }
  return r;
}

Expected<Result> EnrollBySignIn(const Ctx& ctx, net::HttpClient& http, std::string_view server,
                                std::string_view access_token, std::string_view hostname, std::string_view os,
                                std::string_view agent_version, std::string_view organization,
                                PlatformError* refused) {
  if (access_token.empty()) return Fail(kErrSignInNotAccepted);
  SignInRequest req{std::string(hostname), std::string(os), std::string(agent_version),
                    std::string(organization)};
  PlatformError pe;
  auto r = Post(ctx, http, server, kSignInPath, access_token, req.Json(), &pe);
  if (!r && Is(r.error(), kErrPlatform)) {
    if (refused != nullptr) *refused = pe;
    if (pe.Status == 401) return Fail(kErrSignInNotAccepted);
  }
  return r;
}

}  // namespace ambertide::enroll
