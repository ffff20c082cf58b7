// The steering proxy's request heads as the HTTP server reads them: the same bytes parsed whole, one byte at
// a time and in uneven pieces must end in the same way (the same request or the same refusal), pipelined
// requests are read one after another, and every request that parses is routed as the proxy routes it.
#include <string>

#include "fuzz_support.h"
#include "net/request_reader.h"
#include "proxy/decide.h"

namespace ambertide::fuzz {
namespace {

struct Outcome {
  net::RequestReader::State state;
  net::RequestRefusal refusal;
  net::ParsedRequest request;
  std::string rest;
};

// Parses one request from text given in pieces of the sizes step() returns.
template <class Step>
Outcome ParseInPieces(std::string_view text, Step step) {
  net::RequestReader reader;
  std::string pending;
  Outcome out{net::RequestReader::State::kNeedMore, {}, {}, {}};
  size_t pos = 0;
  while (out.state == net::RequestReader::State::kNeedMore && pos < text.size()) {
    size_t n = std::min(step(), text.size() - pos);
    pending.append(text.substr(pos, n));
    pos += n;
    out.state = reader.Parse(pending);
  }
  if (out.state == net::RequestReader::State::kNeedMore) out.state = reader.Eof();
  if (out.state == net::RequestReader::State::kDone) out.request = reader.Take();
  out.refusal = reader.refusal();
  out.rest = pending + std::string(text.substr(pos));
  return out;
}

void Route(const net::ParsedRequest& r) {
  auto d = proxy::RouteRequest("127.0.0.1:50000", r.method, r.target, r.headers.Get("Host"));
  if (d.route == proxy::Route::kConnect) {
    for (bool dev : {false, true}) {
      auto c = proxy::DecideConnect(SteeringConfig(dev), r.target);
      if (c.kind != proxy::ConnectDecision::kBadTarget) {
        FUZZ_CHECK(c.port >= 1 && c.port <= 65535);
        FUZZ_CHECK(!c.host.empty());
      }
    }
  }
  FUZZ_CHECK(!net::ProblemDocument(431, "request_header_too_large", r.target).empty());
}

void SameOutcome(const Outcome& a, const Outcome& b) {
  FUZZ_CHECK(a.state == b.state);
  FUZZ_CHECK(a.refusal.status == b.refusal.status);
  FUZZ_CHECK(a.refusal.code == b.refusal.code);
  if (a.state != net::RequestReader::State::kDone) return;
  FUZZ_CHECK(a.request.method == b.request.method);
  FUZZ_CHECK(a.request.target == b.request.target);
  FUZZ_CHECK(a.request.headers.entries() == b.request.headers.entries());
  FUZZ_CHECK(a.request.body == b.request.body);
  FUZZ_CHECK(a.rest == b.rest);
}

}  // namespace
}  // namespace ambertide::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ambertide;
  std::string_view text = fuzz::Text(data, size);

  fuzz::Outcome whole = fuzz::ParseInPieces(text, [&] { return text.size(); });
  if (whole.state == net::RequestReader::State::kFailed && whole.refusal.status != 0) {
    FUZZ_CHECK(whole.refusal.status >= 400 && whole.refusal.status <= 505);
    FUZZ_CHECK(!net::RefusalAnswer(whole.refusal).empty());
  }
  // However the bytes arrive, the outcome is the same (byte by byte only for small inputs, for speed).
  if (size <= 16 * 1024) {
    fuzz::Outcome bytewise = fuzz::ParseInPieces(text, [] { return size_t{1}; });
    fuzz::SameOutcome(whole, bytewise);
    size_t i = 0;
    fuzz::Outcome uneven = fuzz::ParseInPieces(text, [&] { return size_t{1} + (data[i++ % size] % 7); });
    fuzz::SameOutcome(whole, uneven);
  }

  // Pipelined requests: read until the bytes run out or one is refused.
  std::string pending(text);
  for (int i = 0; i < 64 && !pending.empty(); ++i) {
    net::RequestReader reader;
    auto st = reader.Parse(pending);
    if (st != net::RequestReader::State::kDone) break;
    fuzz::Route(reader.Take());
  }
  return 0;
}
