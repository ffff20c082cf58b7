// A scripted HTTP client for the outbox's and the uploader's tests: every request is recorded and
// answered by the test's handler.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "net/http_client.h"

namespace ambertide::report {

class FakeHttp : public net::HttpClient {
 public:
  using Handler = std::function<Result<net::HttpAnswer>(const net::HttpRequest&)>;

  explicit FakeHttp(Handler h = {}) : handler_(std::move(h)) {}
  void Set(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }

  Result<net::HttpAnswer> Do(const Ctx&, const net::HttpRequest& req) override {
    Handler h;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      h = handler_;
    }
    if (!h) return Fail("dial tcp 127.0.0.1:9: connect: connection refused");
    return h(req);
  }

  std::vector<net::HttpRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

  static net::HttpAnswer Answer(int status, std::string body = "") {
    return net::HttpAnswer{.status = status, .body = std::move(body)};
  }
  static std::string HeaderOf(const net::HttpRequest& req, std::string_view name) {
    for (const auto& h : req.headers) {
      if (EqualFoldAscii(h.name, name)) return h.value;
    }
    return "";
  }

 private:
  std::mutex mu_;
  Handler handler_;
  std::vector<net::HttpRequest> requests_;
};

}  // namespace ambertide::report
