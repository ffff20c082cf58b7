#include "warn/client.h"

#include <algorithm>
#include <boost/json/value.hpp>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "notice/messages.h"
#include "warn/warning_json.h"

namespace ambertide::warn {

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view Base(std::string_view server) {
  while (server.ends_with('/')) server.remove_suffix(1);
  return server;
}

// One platform call: the answer's body for a 200, an Error for any other status.
Result<std::string> Call(const Ctx& ctx, net::HttpClient& http, std::string method, std::string url,
                         std::string_view key, std::string body, Error* refused) {
  net::HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = {{"Authorization", "Bearer " + std::string(key)}};
  if (!body.empty()) req.headers.push_back({"Content-Type", "application/json"});
  req.body = std::move(body);
  req.limit = kMaxAnswerBytes;
  req.timeout = kHttpTimeout;
  auto answer = http.Do(ctx, req);
  if (!answer) return std::unexpected(answer.error().Wrap("warn"));
  std::string got = std::move(answer->body);
  if (got.size() > kMaxAnswerBytes) got.resize(kMaxAnswerBytes);
  if (answer->status == 200) return got;
  Error e{.Status = answer->status, .Code = RefusalCode(got)};
  if (refused != nullptr) *refused = e;
  return std::unexpected(e.ToError());
}

constexpr size_t kMaxCategories = 32;

// A text of the platform that the tray shows or compares: one plain line of bounded length.
void CleanText(std::string* s, size_t max) { *s = notice::plain(*s, max); }

// A key or code the platform names: one printable word of at most 64 bytes.
bool PlainKey(std::string_view s) {
  return !s.empty() && s.size() <= 64 && s.find(' ') == std::string_view::npos && notice::plain(s, 64) == s;
}

template <class T>
Status Decode(std::string_view body, Status (*decode)(const boost::json::value&, T*), T* out) {
  auto v = json::ParseFirst(body);
  if (!v) return Fail(v.error().Wrap("warn: unreadable answer"));
  if (auto st = decode(*v, out); !st) return Fail(st.error().Wrap("warn: unreadable answer"));
  return Ok();
}

// The answer must be about the warning asked for (its hexadecimal digits in either case); an answer
// without an identifier is taken as about it.
Status SameWarning(std::string* answered_id, std::string_view id) {
  if (answered_id->empty()) *answered_id = std::string(id);
  if (!EqualFoldAscii(*answered_id, id)) return Fail("warn: the answer is about another warning");
  return Ok();
}

}  // namespace

std::string Error::Text() const { return "warn: platform answered " + std::to_string(Status) + " " + Code; }

::ambertide::Error Error::ToError() const { return ::ambertide::Error(kErrPlatform).Rewrite(Text()); }

bool IsWarnRefusal(std::string_view code) {
  return std::find(WarnRefusals.begin(), WarnRefusals.end(), code) != WarnRefusals.end();
}

bool ValidID(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !IsHex(id[i])) return false;
  }
  return true;
}

std::string RefusalCode(std::string_view body) {
  auto v = json::ParseFirst(body);
  if (!v || !v->is_object()) return "";
  const auto* code = v->get_object().if_contains("code");
  if (code == nullptr || !code->is_string()) return "";
  // Codes are compared, never shown; a code that is not a short plain word is no code.
  std::string_view c = code->get_string();
  return PlainKey(c) ? std::string(c) : std::string();
}

Result<Warning> Get(const Ctx& ctx, net::HttpClient& http, std::string_view server, std::string_view key,
                    std::string_view id, Error* refused) {
  if (!ValidID(id)) return Fail(ErrInvalidAnswer);
  auto body = Call(ctx, http, "GET", std::string(Base(server)) + std::string(kWarnsPath) + std::string(id),
                   key, "", refused);
  if (!body) return std::unexpected(body.error());
  return ReadWarning(*body, id);
}

Result<Warning> ReadWarning(std::string_view body, std::string_view id) {
  Warning w;
  if (auto st = Decode(body, DecodeWarning, &w); !st) return std::unexpected(st.error());
  if (auto st = SameWarning(&w.warn_id, id); !st) return std::unexpected(st.error());
  CleanText(&w.app, 100);
  CleanText(&w.status, 64);
  std::erase_if(w.categories, [](const std::string& c) { return !PlainKey(c); });
  if (w.categories.size() > kMaxCategories) w.categories.resize(kMaxCategories);
  return w;
}

std::string AnswerBody(std::string_view choice, std::string_view trimmed_reason) {
  json::Writer w;
  w.BeginObject().Key("choice").String(choice);
  if (choice == "send" && !trimmed_reason.empty()) w.Key("reason").String(trimmed_reason);
  w.EndObject();
  return w.Take();
}

Result<Answered> Answer(const Ctx& ctx, net::HttpClient& http, std::string_view server, std::string_view key,
                        std::string_view id, std::string_view choice, std::string_view reason,
                        Error* refused) {
  std::string_view trimmed = notice::TrimUnicodeSpace(reason);
  auto length = notice::CodePoints(trimmed);
  bool choice_ok = choice == "send" || choice == "mask" || choice == "cancel";
  if (!ValidID(id) || !choice_ok || !length || *length > kMaxReason) return Fail(ErrInvalidAnswer);
  auto body =
      Call(ctx, http, "POST", std::string(Base(server)) + std::string(kWarnsPath) + std::string(id) + "/ack",
           key, AnswerBody(choice, trimmed), refused);
  if (!body) return std::unexpected(body.error());
  return ReadAnswered(*body, id);
}

Result<Answered> ReadAnswered(std::string_view body, std::string_view id) {
  Answered a;
  if (auto st = Decode(body, DecodeAnswered, &a); !st) return std::unexpected(st.error());
  if (auto st = SameWarning(&a.warn_id, id); !st) return std::unexpected(st.error());
  CleanText(&a.status, 64);
  return a;
}

}  // namespace ambertide::warn
