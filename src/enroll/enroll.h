// Enrollment: presents an enrollment token (or a user's sign-in) to the platform, checks its answer, and
// writes what the device needs to run into the agent directory ("device.key", "org-ca.pem", "agent.json").
// The network call goes through the shared HTTP client interface (net/http_client.h, header-only) so that
// every decision here is tested without sockets; the agent plugs its HTTP client in.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "net/http_client.h"

namespace ambertide::enroll {

// `Result` below is the enrollment answer; this names the error-carrying wrapper unambiguously.
template <class T>
using Expected = ::ambertide::Result<T>;

inline constexpr ErrorId kErrTokenRejected{"enrollment token is invalid, revoked, expired or used up"};
inline constexpr ErrorId kErrSignInNotAccepted{"enroll: the sign-in was not accepted"};
// Identity of every PlatformError (its text carries the status, code and title).
inline constexpr ErrorId kErrPlatform{"enroll: platform refused"};

inline constexpr std::string_view kEnrollPath = "/agent/v1/enroll";
inline constexpr std::string_view kSignInPath = "/agent/v1/enroll/sign-in";
// The most of an answer's body that is read.
inline constexpr size_t kMaxAnswerBytes = 1 << 20;
// The client timeout of every enrollment request.
inline constexpr std::chrono::seconds kHttpTimeout{30};
inline constexpr std::string_view kOS = "windows";

inline constexpr std::string_view kDeviceKeyFile = "device.key";
inline constexpr std::string_view kOrgCAFile = "org-ca.pem";
inline constexpr std::string_view kAgentJSONFile = "agent.json";
inline constexpr std::string_view kPolicyFile = "policy.json";
inline constexpr std::string_view kRevokedFile = "revoked.json";
inline constexpr std::string_view kRevokedDir = "revoked";
// The device's pause secret (base32), owner-only: the pause-code check reads it.
inline constexpr std::string_view kPauseSecretFile = "pause-secret";

// Enrollment by token, sent as {"token","hostname","os","agent_version"}.
struct Request {
  std::string Token;
  std::string Hostname;
  std::string OS;
  std::string AgentVersion;
  std::string Json() const;
};

// Enrollment by a user's sign-in, sent as {"hostname","os","agent_version"[,"organization"]}.
struct SignInRequest {
  std::string Hostname;
  std::string OS;
  std::string AgentVersion;
  std::string Organization;  // omitted when empty
  std::string Json() const;
};

// The "config" member of the answer. Absent and null are kept apart where the files depend on it.
struct DeviceConfig {
  std::string ForwardProxy;
  std::optional<std::vector<std::string>> Hosts;  // nullopt: absent or null
  std::optional<std::string> CACertificatePEM;    // nullopt: the organization has no proxy CA yet
  std::optional<std::string> PolicyPublicKey;
};

// The platform's answer to an accepted enrollment (status 201).
struct Result {
  std::string DeviceID;
  std::string Key;
  std::string UninstallSecret;
  // The secret of the device's pause codes, base32; empty when the platform gives none.
  std::string PauseSecret;
  DeviceConfig Config;
};

// Decodes and checks a 201 body (at most kMaxAnswerBytes of it are looked at):
// "enroll: unreadable response: <cause>" or "enroll: response is missing the key or forward-proxy URL".
Expected<Result> DecodeResult(std::string_view body);

// A refused enrollment: every status other than 201.
struct PlatformError {
  int Status = 0;
  std::string Code;
  std::string Title;
  // "enroll: platform answered <status> <code> <title>".
  std::string Text() const;
  // The error value: Text(), identified by kErrPlatform.
  Error ToError() const;
};

// Reads "code" and "title" of an error answer; an unreadable body leaves both empty.
PlatformError DecodePlatformError(int status, std::string_view body);

// The platform URL rule shared by both enrollments: trailing "/" removed, then "https" (or "http" towards
// localhost or a loopback IP) with a host. Returns the base the paths are appended to, or
// "server must be an https:// URL (http:// only for localhost)".
Expected<std::string> PlatformBase(std::string_view server);

// Both enrollments POST JSON through http with kHttpTimeout, read at most kMaxAnswerBytes of the answer
// (the rest is dropped) and follow no redirects; an error from http means no answer came and is returned
// as "enroll: <cause>".
//
// Token enrollment: POST kEnrollPath without authorization. A 401 becomes kErrTokenRejected. When the
// platform refused and `refused` is given, it receives the refusal's status, code and title.
Expected<Result> Enroll(const Ctx& ctx, net::HttpClient& http, std::string_view server,
                        std::string_view token, std::string_view hostname, std::string_view os,
                        std::string_view agent_version, PlatformError* refused = nullptr);

// Sign-in enrollment with the user's access token as bearer. An empty access token, or a 401, is
// kErrSignInNotAccepted (the former without any request).
Expected<Result> EnrollBySignIn(const Ctx& ctx, net::HttpClient& http, std::string_view server,
                                std::string_view access_token, std::string_view hostname, std::string_view os,
                                std::string_view agent_version, std::string_view organization,
                                PlatformError* refused = nullptr);

// Receives a non-empty "uninstall_secret" (the uninstall protection keeps it); empty: nobody keeps it.
using UninstallSecretStore = std::function<Status(std::string_view secret)>;

// "agent.json" of dir: what Write returns, also when writing it failed.
std::filesystem::path AgentJSONPath(const std::filesystem::path& dir);

// Writes the enrollment into dir, in this order: the protected directory, "device.key" (refused when it
// exists and force is false), the uninstall secret, "pause-secret" (owner-only, when the answer carries a
// base32 pause secret; otherwise one left from an earlier enrollment is deleted), "org-ca.pem" (when the
// answer carries a non-empty CA), "agent.json". Each step's error ends the enrollment and leaves what was
// written before. Returns the path of "agent.json".
Expected<std::filesystem::path> Write(const std::filesystem::path& dir, const Result& result,
                                      std::string_view server, std::string_view listen,
                                      std::string_view fail_mode, bool force,
                                      const UninstallSecretStore& store = {});

// Sets one top-level string member of an existing JSON configuration file, keeping its form (members in
// byte order, two-space indentation, final line feed, 0600).
Status SetOption(const std::filesystem::path& path, std::string_view key, std::string_view value);

// Hex SHA-256 of the token; empty for the empty token.
std::string tokenDigest(std::string_view token);

// The folder name of a retirement: UTC "YYYYMMDDTHHMMSSZ".
std::string RetirementFolderName(std::chrono::system_clock::time_point now);

// Moves the enrollment aside into "revoked/<moment>" after recording "revoked.json" with the digest of
// the managed token in use; "agent.json" moves last (after "policy.json", "device.key" and
// "pause-secret").
Status retireEnrollment(const std::filesystem::path& dir, std::chrono::system_clock::time_point now,
                        std::string_view token);

// Whether token is the one a past retirement recorded.
bool revokedToken(const std::filesystem::path& dir, std::string_view token);

}  // namespace ambertide::enroll
