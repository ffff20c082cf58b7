// The platform's answers to a heartbeat, through the heartbeat client as it runs: the first byte chooses the
// status (200, 401 or another), the rest is the body. A 200 must decode into an acknowledgement or fail as
// unreadable; a 401 is always a key rejection, whatever its body says.
#include "fuzz_support.h"
#include "heartbeat/client.h"
#include "heartbeat/report.h"
#include "net/testing/fake_http_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ambertide;
  if (size == 0) return 0;
  static const int kStatuses[] = {200, 401, 500};
  int status = kStatuses[data[0] % std::size(kStatuses)];
  std::string_view body = fuzz::Text(data + 1, size - 1);

  if (auto ack = heartbeat::DecodeAck(body)) {
    (void)ack->User();
    (void)ack->Period();
  }
  auto http = std::make_shared<net::testing::FakeHttpClient>();
  http->Answer(status, body);
  heartbeat::Client client{.Server = "https://platform.example", .Key = "at_fuzz", .Http = http};
  auto sent = client.Send(Ctx::Background(), heartbeat::Report{});
  if (status == 401) FUZZ_CHECK(!sent && heartbeat::KeyRejected(sent.error()));
  if (status == 500) FUZZ_CHECK(!sent && !heartbeat::KeyRejected(sent.error()));
  return 0;
}
