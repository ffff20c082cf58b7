// Requests and answers of the stand-in's HTTP faces as plain records, and the router that maps a method
// and path to a handler. Handlers answer through a callback so that a later face can hold an answer back
// (a long poll) without the router knowing about sockets or timers.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ambertide::devcloud {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string server_name;  // TLS SNI; empty over plain HTTP
  std::string remote;       // peer address "ip:port"

  // The first header of that name (ASCII case ignored); empty when absent.
  std::string Header(std::string_view name) const;
};

struct HttpAnswer {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A JSON answer {"code":..., "detail":...} with the given status.
HttpAnswer ErrorAnswer(int status, std::string_view code, std::string_view detail);
// A JSON answer with an already encoded body.
HttpAnswer JsonAnswer(std::string body, int status = 200);

// Called exactly once per request, from any thread.
using Reply = std::function<void(HttpAnswer)>;
using Handler = std::function<void(const HttpRequest&, Reply)>;
using SyncHandler = std::function<HttpAnswer(const HttpRequest&)>;

class Router {
 public:
  // Exact path match.
  void Add(std::string method, std::string path, Handler handler);
  void Add(std::string method, std::string path, SyncHandler handler);
  // Every path that begins with prefix (for paths that carry an identifier, "/agent/v1/x/<id>/bundle"),
  // taken when no exact route matches; the longest matching prefix wins.
  void AddPrefix(std::string method, std::string prefix, Handler handler);
  void AddPrefix(std::string method, std::string prefix, SyncHandler handler);
  // Handles every request that no route takes; the default answers 404 (or 405 for a known path).
  void SetFallback(Handler handler);

  void Dispatch(const HttpRequest& req, Reply reply) const;

 private:
  std::map<std::string, std::map<std::string, Handler>, std::less<>> routes_;  // path -> method -> handler
  // prefix -> method -> handler
  std::map<std::string, std::map<std::string, Handler>, std::less<>> prefixes_;
  Handler fallback_;
};

}  // namespace ambertide::devcloud
