// The person who uses an enrolled device: the store that remembers the signed-in user's e-mail address in
// "user.json", and the platform calls that sign a user in (with an access token from the organization's
// identity provider) and out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <mutex>
#include <string>

#include "base/ctx.h"
#include "base/error.h"
#include "net/http_client.h"

namespace ambertide::deviceuser {

inline constexpr std::string_view kFileName = "user.json";
inline constexpr std::string_view kUserPath = "/agent/v1/user";
inline constexpr size_t kMaxAnswerBytes = 64 * 1024;
// "user.json" is read only when it is a regular file of at most this size (no link to a device or a pipe).
inline constexpr uintmax_t kMaxUserFileBytes = 4 * 1024;
// The longest address kept (an e-mail address has at most 320 bytes).
inline constexpr size_t kMaxEmailBytes = 320;

// The address of a "user.json" text: {"email": address}; empty for anything else, and for an address that
// is longer than kMaxEmailBytes or holds a control character once trimmed.
std::string DecodeUserFile(std::string_view text);

inline constexpr ErrorId kErrSignInRejected{"deviceuser: sign-in rejected"};

// The platform refused with a status and the error body's "code" (empty when unreadable).
// Text: "deviceuser: platform answered <status> <code>".
Error PlatformError(int status, std::string code);
struct PlatformRefusal {
  int status = 0;
  std::string code;
};
// The status and code of a PlatformError that err is or wraps; none when it is none.
std::optional<PlatformRefusal> AsPlatformError(const Error& err);

class Store {
 public:
  // The store for "user.json" in dir; a file that cannot be read or decoded means no user.
  static std::unique_ptr<Store> Open(const std::filesystem::path& dir);

  std::string Email() const;
  // Trims the address; an unchanged address writes nothing; an empty one deletes the file. The memory
  // keeps the new address also when writing fails.
  Status Set(std::string_view email);

 private:
  explicit Store(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  mutable std::mutex mu_;
  std::string email_;
};

// PUT {"access_token": token}: the e-mail address the platform answers (empty when none).
Result<std::string> SignIn(const Ctx& ctx, net::HttpClient& http, std::string_view server, std::string_view key,
                           std::string_view access_token);
// DELETE: only a 200 with a JSON object counts as success.
Status SignOut(const Ctx& ctx, net::HttpClient& http, std::string_view server, std::string_view key);

}  // namespace ambertide::deviceuser
