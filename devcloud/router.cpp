#include "devcloud/router.h"

#include "base/json_writer.h"
#include "base/strings.h"

namespace ambertide::devcloud {

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return "";
}

HttpAnswer ErrorAnswer(int status, std::string_view code, std::string_view detail) {
  json::Writer w;
  w.BeginObject().Key("code").String(code).Key("detail").String(detail).EndObject();
  return JsonAnswer(w.Take(), status);
}

HttpAnswer JsonAnswer(std::string body, int status) {
  HttpAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

void Router::Add(std::string method, std::string path, Handler handler) {
  routes_[std::move(path)][std::move(method)] = std::move(handler);
}

void Router::Add(std::string method, std::string path, SyncHandler handler) {
  Add(std::move(method), std::move(path),
      Handler([h = std::move(handler)](const HttpRequest& req, Reply reply) { reply(h(req)); }));
}

void Router::AddPrefix(std::string method, std::string prefix, Handler handler) {
  prefixes_[std::move(prefix)][std::move(method)] = std::move(handler);
}

void Router::AddPrefix(std::string method, std::string prefix, SyncHandler handler) {
  prefixes_[std::move(prefix)][std::move(method)] =
      Handler([h = std::move(handler)](const HttpRequest& req, Reply reply) { reply(h(req)); });
}

void Router::SetFallback(Handler handler) { fallback_ = std::move(handler); }

void Router::Dispatch(const HttpRequest& req, Reply reply) const {
  auto it = routes_.find(req.path);
  if (it != routes_.end()) {
    if (auto m = it->second.find(req.method); m != it->second.end()) {
      m->second(req, std::move(reply));
      return;
    }
  }
  if (it == routes_.end()) {
    // The map is ordered, so the last prefix that matches is the longest.
    for (auto p = prefixes_.rbegin(); p != prefixes_.rend(); ++p) {
      if (!req.path.starts_with(p->first)) continue;
      if (auto m = p->second.find(req.method); m != p->second.end()) {
        m->second(req, std::move(reply));
        return;
      }
    }
  }
  if (fallback_) {
    fallback_(req, std::move(reply));
    return;
  }
  if (it != routes_.end()) {
    std::vector<std::string> methods;
    for (const auto& [m, h] : it->second) methods.push_back(m);
    HttpAnswer a = ErrorAnswer(405, "method_not_allowed", req.method + " is not allowed on " + req.path);
    a.headers.emplace_back("Allow", Join(methods, ", "));
    reply(std::move(a));
    return;
  }
  reply(ErrorAnswer(404, "not_found", "no route for " + req.path));
}

}  // namespace ambertide::devcloud
