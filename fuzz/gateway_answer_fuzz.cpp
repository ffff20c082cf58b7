// The AI gateway's answer as the agent reads it: any status (chosen by the first byte) and body. The check
// either fails or gives one result per input with clean labels, a plain notice and an https link or none.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "hookcheck/gateway.h"
#include "net/http_client.h"

namespace {

#define GATEWAY_FUZZ_CHECK(cond) \
  do {                           \
    if (!(cond)) std::abort();   \
  } while (0)

class OneAnswer : public ambertide::net::HttpClient {
 public:
  OneAnswer(int status, std::string body) : status_(status), body_(std::move(body)) {}
  ambertide::Result<ambertide::net::HttpAnswer> Do(const ambertide::Ctx&,
                                                   const ambertide::net::HttpRequest& req) override {
    ambertide::net::HttpAnswer a;
    a.status = status_;
    a.body = body_.substr(0, req.limit);
    return a;
  }

 private:
  int status_;
  std::string body_;
};

bool Plain(const std::string& label) {
  if (label.empty() || label.size() > 64) return false;
  for (char c : label) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ambertide;
  if (size == 0) return 0;
  static const int kStatuses[] = {200, 200, 200, 200, 413, 429, 403, 502};
  int status = kStatuses[data[0] & 7];
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

  (void)hookcheck::decodeGatewayAnswer(body);

  OneAnswer http(status, body);
  const std::vector<std::string> inputs = {"one", "two"};
  std::string mode = (data[0] & 8) ? "monitor" : "enforce";
  auto out = hookcheck::checkAtGateway(Ctx::Background(), http, "https://p.example", "at_k", mode, "codex",
                                       "prompt", inputs);
  if (!out) return 0;
  GATEWAY_FUZZ_CHECK(status == 200);
  GATEWAY_FUZZ_CHECK(out->mode == mode);
  GATEWAY_FUZZ_CHECK(out->results.size() == inputs.size());
  for (const auto& r : out->results) {
    for (const auto* labels : {&r.masked, &r.blocked, &r.alerted}) {
      for (const auto& l : *labels) GATEWAY_FUZZ_CHECK(Plain(l));
    }
  }
  for (unsigned char c : out->message) GATEWAY_FUZZ_CHECK(c >= 0x20 && c != 0x7f);
  GATEWAY_FUZZ_CHECK(out->message.size() <= 4 * hookcheck::kNoticeChars);
  GATEWAY_FUZZ_CHECK(out->policy_url.empty() || out->policy_url.starts_with("https://"));
  GATEWAY_FUZZ_CHECK(out->policy_url.size() <= 500);
  return 0;
}
