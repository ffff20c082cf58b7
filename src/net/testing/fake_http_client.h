// A scripted HTTP client for the tests of the platform callers (header-only, no sockets): answers the
// queued results in order, and once they are used up repeats the last one given; records every request
// and, like the real client, reads at most the request's limit of the body.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_client.h"

namespace ambertide::net::testing {

class FakeHttpClient : public HttpClient {
 public:
  void Answer(int status, std::string_view body = {}) {
    std::lock_guard lock(mu_);
    script_.push_back(HttpAnswer{.status = status, .headers = {}, .body = std::string(body)});
  }
  // A call that gets no answer, failing with this error text.
  void FailWith(std::string error) {
    std::lock_guard lock(mu_);
    script_.push_back(std::unexpected(Error(std::move(error))));
  }
  // Runs during each request, before the answer is given (with the request's index).
  void OnRequest(std::function<void(size_t)> fn) { on_request_ = std::move(fn); }
  // Answers every request from a function of the request instead of the script (for callers whose
  // requests differ in kind); an empty function returns to the script.
  using Responder = std::function<Result<HttpAnswer>(const HttpRequest&)>;
  void Respond(Responder fn) {
    std::lock_guard lock(mu_);
    responder_ = std::move(fn);
  }
  void ClearRequests() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

  Result<HttpAnswer> Do(const Ctx&, const HttpRequest& req) override {
    Result<HttpAnswer> out = std::unexpected(Error("no answer scripted"));
    size_t index = 0;
    Responder responder;
    {
      std::lock_guard lock(mu_);
      index = requests_.size();
      requests_.push_back(req);
      responder = responder_;
      if (!responder) {
        if (!script_.empty()) {
          last_ = std::move(script_.front());
          script_.pop_front();
        }
        if (last_) out = *last_;
      }
    }
    if (responder) out = responder(req);
    if (on_request_) on_request_(index);
    if (out && out->body.size() > req.limit) out->body.resize(req.limit);
    return out;
  }

  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<Result<HttpAnswer>> script_;
  std::optional<Result<HttpAnswer>> last_;
  std::vector<HttpRequest> requests_;
  std::function<void(size_t)> on_request_;
  Responder responder_;
};

// The first value of a request's header (ASCII case ignored); empty when absent.
inline std::string HeaderOf(const HttpRequest& req, std::string_view name) {
  for (const auto& h : req.headers) {
    if (EqualFoldAscii(h.name, name)) return h.value;
  }
  return "";
}

// A request's headers as (name, value) pairs, so that a whole list compares in one expectation.
inline std::vector<std::pair<std::string, std::string>> HeaderPairs(const HttpRequest& req) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : req.headers) out.emplace_back(h.name, h.value);
  return out;
}

}  // namespace ambertide::net::testing
