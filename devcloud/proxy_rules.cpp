#include "devcloud/proxy_rules.h"

#include "base/base64.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "net/http.h"

namespace ambertide::devcloud {

std::string RequestHead::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return "";
}

size_t FindHeadEnd(std::string_view buf) {
  size_t pos = buf.find("\r\n\r\n");
  return pos == std::string_view::npos ? pos : pos + 4;
}

Result<RequestHead> ParseRequestHead(std::string_view head) {
  RequestHead out;
  size_t line_end = head.find("\r\n");
  if (line_end == std::string_view::npos) return Fail("malformed request line");
  std::string_view line = head.substr(0, line_end);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return Fail("malformed request line");
  }
  out.method = std::string(line.substr(0, sp1));
  out.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  out.version = std::string(line.substr(sp2 + 1));
  if (out.method.empty() || out.target.empty() || !out.version.starts_with("HTTP/1.")) {
    return Fail("malformed request line");
  }
  size_t pos = line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view h = head.substr(pos, end - pos);
    pos = end + 2;
    if (h.empty()) break;
    size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return Fail("malformed header line");
    out.headers.emplace_back(std::string(h.substr(0, colon)), std::string(TrimSpace(h.substr(colon + 1))));
  }
  return out;
}

std::optional<BasicCredentials> ParseBasic(std::string_view header_value) {
  std::string_view v = TrimSpace(header_value);
  size_t sp = v.find(' ');
  if (sp == std::string_view::npos || !EqualFoldAscii(v.substr(0, sp), "basic")) return std::nullopt;
  auto decoded = Base64Decode(TrimSpace(v.substr(sp + 1)));
  if (!decoded) return std::nullopt;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

std::string RenderAnswer(int status, const HeaderList& headers, std::string_view content_type,
                         std::string_view body) {
  std::string_view reason = net::StatusText(status);
  std::string out =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason.empty() ? "Status" : reason) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  if (!content_type.empty()) out += "Content-Type: " + std::string(content_type) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

namespace {

std::string CodeBody(std::string_view code, std::string_view detail) {
  json::Writer w;
  w.BeginObject().Key("code").String(code).Key("detail").String(detail).EndObject();
  return w.Take();
}

std::string AppBlockedBody(const AppBlock& b) {
  json::Writer w;
  w.BeginObject()
      .Key("code")
      .String("ai_app_blocked")
      .Key("app")
      .String(b.app)
      .Key("app_key")
      .String(b.app_key)
      .Key("alternative")
      .String(b.alternative)
      .EndObject();
  return w.Take();
}

std::string Refuse(int status, std::string_view code, std::string_view detail,
                   const HeaderList& headers = {}) {
  return RenderAnswer(status, headers, "application/json", CodeBody(code, detail));
}

}  // namespace

std::string TargetUnreachableAnswer(std::string_view detail) {
  return Refuse(502, "target_unreachable", detail);
}

ConnectPlan PlanConnect(State& state, std::string_view face, std::string_view head) {
  auto parsed = ParseRequestHead(head);
  return state.With([&](StateData& d) {
    ConnectPlan plan;
    const Fault& fault = d.FaultOf(face);
    plan.delay = std::chrono::milliseconds(fault.slow_ms);
    ProxyStats& st = d.proxy;
    if (!parsed) {
      ++st.refused_other;
      plan.answer = Refuse(400, "bad_request", parsed.error().text());
      return plan;
    }
    const RequestHead& req = *parsed;
    if (req.method == "CONNECT") {
      ++st.connects;
      st.last_proxy_authorization = req.Header("Proxy-Authorization");
      st.last_user_agent = req.Header("User-Agent");
      st.last_target = req.target;
    }
    if (fault.garbage) {
      ++st.refused_other;
      plan.answer = std::string(kGarbageAnswer);
      return plan;
    }
    if (fault.refuse) {
      ++st.refused_other;
      HeaderList h;
      if (!fault.refuse->retry_after.empty()) h.emplace_back("Retry-After", fault.refuse->retry_after);
      plan.answer = RenderAnswer(fault.refuse->status, h, fault.refuse->content_type, fault.refuse->body);
      return plan;
    }
    if (req.method != "CONNECT") {
      ++st.refused_other;
      plan.answer = Refuse(405, "method_not_allowed", "only CONNECT is served", {{"Allow", "CONNECT"}});
      return plan;
    }
    std::string host;
    std::string port;
    if (!SplitHostPort(req.target, &host, &port)) {
      ++st.refused_other;
      plan.answer = Refuse(400, "bad_request", "the CONNECT target must be host:port");
      return plan;
    }
    auto creds = ParseBasic(req.Header("Proxy-Authorization"));
    if (!creds || !creds->password.empty() || !d.keys.contains(creds->user)) {
      ++st.refused_key;
      plan.answer =
          Refuse(407, "invalid_device_key",
                 creds ? "the device key is not known" : "a device key is required as Basic user name",
                 {{"Proxy-Authenticate", "Basic realm=\"ambertide\""}});
      return plan;
    }
    if (auto it = d.apps.find(NormalizeHost(host)); it != d.apps.end()) {
      ++st.refused_app;
      plan.answer = RenderAnswer(403, {}, "application/json", AppBlockedBody(it->second));
      return plan;
    }
    plan.action = ConnectPlan::Action::kTunnel;
    plan.dial = RouteTarget(d, host, port);
    plan.answer = std::string(kTunnelEstablished) + fault.early_data;
    return plan;
  });
}

}  // namespace ambertide::devcloud
