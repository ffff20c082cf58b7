#include "feedback/feedback.h"

#include "base/json_writer.h"
#include "notice/messages.h"
#include "warn/client.h"

namespace ambertide::feedback {

namespace {

bool RuleKeyChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return !first && (c == '_' || c == '.' || c == '-');
}

bool ValidRuleKey(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (!RuleKeyChar(key[i], i == 0)) return false;
  }
  return true;
}

}  // namespace

std::string Error::Text() const {
  return "feedback: platform answered " + std::to_string(Status) + " " + Code;
}

::ambertide::Error Error::ToError() const { return ::ambertide::Error(kErrPlatform).Rewrite(Text()); }

Result<Report> Report::Clean() const {
  Report r{.EventID = EventID,
           .RuleKey = RuleKey,
           .App = std::string(notice::TrimUnicodeSpace(App)),
           .Comment = std::string(notice::TrimUnicodeSpace(Comment))};
  auto app_len = notice::CodePoints(r.App);
  auto comment_len = notice::CodePoints(r.Comment);
  if (!warn::ValidID(r.EventID) || !ValidRuleKey(r.RuleKey) || !app_len || *app_len == 0 ||
      *app_len > kMaxApp || !comment_len || *comment_len > kMaxComment) {
    return Fail(ErrInvalidReport);
  }
  return r;
}

std::string Report::Json() const {
  json::Writer w;
  w.BeginObject();
  w.Key("app").String(App);
  if (!Comment.empty()) w.Key("comment").String(Comment);
  w.Key("event_id").String(EventID);
  w.Key("rule_key").String(RuleKey);
  w.EndObject();
  return w.Take();
}

Status Send(const Ctx& ctx, net::HttpClient& http, std::string_view server, std::string_view key,
            std::string_view eventID, std::string_view ruleKey, std::string_view app,
            std::string_view comment, Error* refused) {
  auto report = Report{.EventID = std::string(eventID),
                       .RuleKey = std::string(ruleKey),
                       .App = std::string(app),
                       .Comment = std::string(comment)}
                    .Clean();
  if (!report) return std::unexpected(report.error());
  while (server.ends_with('/')) server.remove_suffix(1);
  net::HttpRequest req;
  req.method = "POST";
  req.url = std::string(server) + std::string(kFeedbackPath);
  req.headers = {{"Authorization", "Bearer " + std::string(key)}, {"Content-Type", "application/json"}};
  req.body = report->Json();
  req.limit = kMaxAnswerBytes;
  req.timeout = kHttpTimeout;
  auto answer = http.Do(ctx, req);
  if (!answer) return std::unexpected(answer.error().Wrap("feedback"));
  if (answer->status == 201) return Ok();
  std::string_view body = answer->body;
  if (body.size() > kMaxAnswerBytes) body = body.substr(0, kMaxAnswerBytes);
  Error e{.Status = answer->status, .Code = warn::RefusalCode(body)};
  if (refused != nullptr) *refused = e;
  return std::unexpected(e.ToError());
}

}  // namespace ambertide::feedback
