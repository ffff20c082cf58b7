#include "deviceuser/deviceuser.h"

#include <boost/json/value.hpp>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "platform/atomic_file.h"

namespace ambertide::deviceuser {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

constexpr std::string_view kPlatformPrefix = "deviceuser: platform answered ";

std::string CodeOf(std::string_view body) {
  auto v = json::ParseFirst(body);
  if (!v || !v->is_object()) return {};
  const bj::value* code = v->get_object().if_contains("code");
  return code && code->is_string() ? std::string(code->get_string()) : std::string();
}

// The answer's "user_email"; null and absent both mean none.
Result<std::string> DecodeAnswer(std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return std::unexpected(v.error().Wrap("deviceuser"));
  if (!v->is_object()) return Fail("deviceuser: answer is not an object");
  const bj::value* email = v->get_object().if_contains("user_email");
  if (!email || email->is_null()) return std::string();
  if (!email->is_string()) return Fail("deviceuser: user_email is not a string");
  return std::string(email->get_string());
}

Result<std::string> Call(const Ctx& ctx, net::HttpClient& http, std::string_view method, std::string_view server,
                         std::string_view key, std::string body) {
  while (server.ends_with('/')) server.remove_suffix(1);
  net::HttpRequest req;
  req.method = std::string(method);
  req.url = std::string(server) + std::string(kUserPath);
  req.headers = {{"Authorization", "Bearer " + std::string(key)}};
  if (!body.empty()) req.headers.push_back({"Content-Type", "application/json"});
  req.body = std::move(body);
  req.limit = kMaxAnswerBytes;
  auto answer = http.Do(ctx, req);
  if (!answer) return std::unexpected(answer.error().Wrap("deviceuser"));
  if (answer->status == 200) return DecodeAnswer(answer->body);
  std::string code = CodeOf(answer->body);
  if (answer->status == 401 && code == "sign_in_rejected") return Fail(kErrSignInRejected);
  return std::unexpected(PlatformError(answer->status, std::move(code)));
}

}  // namespace

Error PlatformError(int status, std::string code) {
  return Error(std::string(kPlatformPrefix) + std::to_string(status) + " " + code);
}

std::optional<PlatformRefusal> AsPlatformError(const Error& err) {
  for (const Error* e = &err; e; e = e->cause()) {
    std::string_view text = e->text();
    if (e->id() || !text.starts_with(kPlatformPrefix)) continue;
    text.remove_prefix(kPlatformPrefix.size());
    size_t space = text.find(' ');
    if (space == std::string_view::npos) continue;
    PlatformRefusal r;
    for (char c : text.substr(0, space)) {
      if (c < '0' || c > '9') return std::nullopt;
      r.status = r.status * 10 + (c - '0');
    }
    r.code = std::string(text.substr(space + 1));
    return r;
  }
  return std::nullopt;
}

std::string DecodeUserFile(std::string_view text) {
  auto v = json::Parse(text);
  if (!v || !v->is_object()) return {};
  const bj::value* email = v->get_object().if_contains("email");
  if (!email || !email->is_string()) return {};
  std::string_view trimmed = TrimSpace(email->get_string());
  if (trimmed.size() > kMaxEmailBytes) return {};
  for (unsigned char c : trimmed) {
    if (c < 0x20 || c == 0x7f) return {};
  }
  return std::string(trimmed);
}

std::unique_ptr<Store> Store::Open(const fs::path& dir) {
  std::unique_ptr<Store> s(new Store(dir / kFileName));
  // A file someone put there in another form is no user: never follow a link, never read without bound.
  std::error_code ec;
  auto st = fs::symlink_status(s->path_, ec);
  if (ec || !fs::is_regular_file(st)) return s;
  uintmax_t size = fs::file_size(s->path_, ec);
  if (ec || size > kMaxUserFileBytes) return s;
  if (auto text = platform::ReadFile(s->path_)) s->email_ = DecodeUserFile(text->substr(0, kMaxUserFileBytes));
  return s;
}

std::string Store::Email() const {
  std::lock_guard lock(mu_);
  return email_;
}

Status Store::Set(std::string_view email) {
  std::string trimmed(TrimSpace(email));
  std::lock_guard lock(mu_);
  if (trimmed == email_) return Ok();
  email_ = trimmed;
  if (!trimmed.empty()) {
    json::Writer w;
    w.BeginObject().Key("email").String(trimmed).EndObject();
    return platform::WriteFileAtomic(path_, w.str(), platform::TempName::kDotTmp, platform::kOwnerOnly);
  }
  std::error_code ec;
  if (!fs::remove(path_, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    return Fail("remove " + path_.string() + ": " + ec.message());
  }
  return Ok();
}

Result<std::string> SignIn(const Ctx& ctx, net::HttpClient& http, std::string_view server, std::string_view key,
                           std::string_view access_token) {
  json::Writer w;
  w.BeginObject().Key("access_token").String(access_token).EndObject();
  return Call(ctx, http, "PUT", server, key, w.Take());
}

Status SignOut(const Ctx& ctx, net::HttpClient& http, std::string_view server, std::string_view key) {
  auto answer = Call(ctx, http, "DELETE", server, key, "");
  if (!answer) return std::unexpected(answer.error());
  return Ok();
}

}  // namespace ambertide::deviceuser
