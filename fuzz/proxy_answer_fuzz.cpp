// The forward proxy's (and an upstream proxy's) answers to CONNECT, as the chain reads them: the end of the
// head, the status line and fields, the body framing, a chunked body decoded whole and byte by byte (both
// must agree), the refusal relayed to the client, and an app-blocked refusal's fields.
#include <string>

#include "fuzz_support.h"
#include "net/http.h"
#include "proxy/decide.h"

namespace {

using ambertide::net::ChunkedDecoder;

struct Decoded {
  bool ok = true;
  bool done = false;
  size_t used = 0;
  std::string out;
};

Decoded Decode(std::string_view body, size_t step) {
  ChunkedDecoder dec;
  Decoded d;
  size_t pos = 0;
  while (pos < body.size() && !dec.done()) {
    std::string_view piece = body.substr(pos, step);
    auto n = dec.Feed(piece, &d.out);
    if (!n) {
      d.ok = false;
      break;
    }
    FUZZ_CHECK(*n <= piece.size());
    pos += *n;
    if (*n < piece.size()) {
      FUZZ_CHECK(dec.done());
      break;
    }
  }
  d.done = dec.done();
  d.used = pos;
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ambertide;
  std::string_view text = fuzz::Text(data, size);

  size_t end = net::FindHeadEnd(text);
  std::string_view head = end == std::string_view::npos ? text : text.substr(0, end);
  std::string_view body = end == std::string_view::npos ? std::string_view() : text.substr(end);
  auto answer = net::ParseResponseHead(head);
  if (!answer) return 0;
  FUZZ_CHECK(answer->status >= 0 && answer->status <= 999);

  proxy::RelayPlan plan = proxy::PlanRelay(*answer);
  FUZZ_CHECK(!net::FormatResponseHead(plan.status, plan.headers).empty());
  if (auto blocked = proxy::ParseAppBlocked(answer->status, body)) {
    FUZZ_CHECK(!blocked->App.empty());
    FUZZ_CHECK(proxy::CleanField(blocked->App) == blocked->App);
  }

  auto framing = net::ResponseBodyFraming(*answer);
  if (!framing) return 0;
  if (framing->kind == net::BodyFraming::kLength) FUZZ_CHECK(framing->length > 0);
  if (framing->kind == net::BodyFraming::kChunked) {
    Decoded whole = Decode(body, body.size());
    Decoded bytewise = Decode(body, 1);
    FUZZ_CHECK(whole.ok == bytewise.ok);
    if (whole.ok) {
      FUZZ_CHECK(whole.done == bytewise.done);
      FUZZ_CHECK(whole.out == bytewise.out);
      if (whole.done) FUZZ_CHECK(whole.used == bytewise.used);
    }
  }
  return 0;
}
