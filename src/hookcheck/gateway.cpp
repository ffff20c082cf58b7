#include "hookcheck/gateway.h"

#include <algorithm>
#include <boost/json/value.hpp>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "localapi/backend.h"
#include "policy/messages.h"

namespace ambertide::hookcheck {

namespace bj = boost::json;

namespace {

Status DecodeResult(const bj::value& v, GatewayResult* out) {
  json::ObjectDecoder d;
  d.Custom("output", [out](const bj::value& o) -> Status {
    if (!o.is_string()) return std::unexpected(json::TypeError(o, "output", "string"));
    out->output = std::string(o.get_string());
    return Ok();
  });
  d.StringList("masked", &out->masked).StringList("blocked", &out->blocked).StringList("alerted", &out->alerted);
  return d.Decode(v, {.fold_case = true, .allow_unknown = true});
}

}  // namespace

Result<gatewayHookAnswer> decodeGatewayAnswer(std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return std::unexpected(v.error());
  gatewayHookAnswer a;
  json::ObjectDecoder d;
  d.String("mode", &a.mode);
  d.Custom("results", [&a](const bj::value& r) -> Status {
    if (!r.is_array()) return std::unexpected(json::TypeError(r, "results", "array"));
    for (const auto& item : r.get_array()) {
      GatewayResult res;
      // A null entry reads as a result with nothing in it, as a decoder into records does.
      if (!item.is_null()) {
        if (auto st = DecodeResult(item, &res); !st) return st;
      }
      a.results.push_back(std::move(res));
    }
    return Ok();
  });
  d.Custom("notice", [&a](const bj::value& n) -> Status {
    GatewayNotice notice;
    json::ObjectDecoder nd;
    nd.String("user_message", &notice.user_message).String("policy_url", &notice.policy_url);
    if (auto st = nd.Decode(n, {.fold_case = true, .allow_unknown = true}); !st) return st;
    a.notice = std::move(notice);
    return Ok();
  });
  if (auto st = d.Decode(*v, {.fold_case = true, .allow_unknown = true}); !st) return std::unexpected(st.error());
  return a;
}

std::string gatewayRequestBody(std::string_view mode, std::string_view app, std::string_view event,
                               const std::vector<std::string>& inputs) {
  json::Writer w;
  w.BeginObject();
  w.Key("app").String(app);
  w.Key("event").String(event);
  w.Key("inputs").BeginArray();
  for (const auto& in : inputs) w.String(in);
  w.EndArray();
  w.Key("mode").String(mode);
  w.EndObject();
  return w.Take();
}

Result<localapi::HookOut> checkAtGateway(const Ctx& ctx, net::HttpClient& http, std::string_view server,
                                         std::string_view key, std::string_view mode, std::string_view app,
                                         std::string_view event, const std::vector<std::string>& inputs) {
  std::string base(server);
  while (base.ends_with('/')) base.pop_back();
  net::HttpRequest req;
  req.method = "POST";
  req.url = base + std::string(kGatewayPath);
  req.headers = {{"Authorization", "Bearer " + std::string(key)}, {"Content-Type", "application/json"}};
  req.body = gatewayRequestBody(mode, app, event, inputs);
  req.limit = kMaxAnswerBytes + 1;
  req.timeout = kGatewayTimeout;

  auto answer = http.Do(ctx, req);
  if (!answer) {
    if (auto cause = ctx.Err()) return std::unexpected(*cause);
    return Fail(kErrUnreachable);
  }
  int status = answer->status;
  if (status == 413) return std::unexpected(localapi::RefusedError("too_large"));
  if (status >= 400 && status <= 499) {
    std::string code;
    if (auto v = json::Parse(answer->body); v && v->is_object()) {
      if (const auto* c = v->get_object().if_contains("code"); c != nullptr && c->is_string()) {
        code = std::string(c->get_string());
      }
    }
    bool known = std::find(gatewayRefusals.begin(), gatewayRefusals.end(), code) != gatewayRefusals.end();
    return std::unexpected(localapi::RefusedError(known ? code : "refused"));
  }
  if (status != 200) return Fail("hook check: HTTP " + std::to_string(status));
  if (answer->body.size() > kMaxAnswerBytes) return std::unexpected(localapi::RefusedError("too_large"));

  auto decoded = decodeGatewayAnswer(answer->body);
  if (!decoded || decoded->results.size() != inputs.size() || decoded->mode != mode) return Fail(kErrUnreadable);

  localapi::HookOut out;
  out.mode = std::string(mode);
  for (auto& r : decoded->results) {
    out.results.push_back(localapi::HookResult{std::move(r.output), keysOnly(r.masked), keysOnly(r.blocked),
                                               keysOnly(r.alerted)});
  }
  if (decoded->notice) {
    out.message = plainText(decoded->notice->user_message, kNoticeChars);
    out.policy_url = httpsLink(decoded->notice->policy_url);
  }
  return out;
}

std::vector<std::string> keysOnly(const std::vector<std::string>& labels) {
  std::vector<std::string> out;
  for (const auto& l : labels) {
    bool plain = !l.empty() && l.size() <= 64 && std::all_of(l.begin(), l.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (plain) out.push_back(l);
  }
  if (out.empty() && !labels.empty()) out.push_back("sensitive_data");
  return out;
}

std::string plainText(std::string_view text, size_t limit) { return policy::plain(text, limit); }

std::string httpsLink(std::string_view url) { return policy::HTTPSLink(url); }

std::string hookErrorCode(const Error& err) {
  if (std::string code = localapi::RefusedCode(err); !code.empty()) return code;
  if (Is(err, kErrDeadlineExceeded)) return "timeout";
  return "unavailable";
}

}  // namespace ambertide::hookcheck
