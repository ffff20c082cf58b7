// The platform's update offer through the updater's offer call: the first byte chooses the status (200,
// 204, 404, 405 or another), the rest is the body. A 200 decodes into manifest bytes and a signature or
// fails with an "update offer" error; the other statuses give their fixed outcomes whatever the body.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "net/testing/fake_http_client.h"
#include "update/manifest.h"
#include "update/updater.h"

#define UPDATE_FUZZ_CHECK(cond)                                                          \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ambertide;
  if (size == 0) return 0;
  static const int kStatuses[] = {200, 204, 404, 405, 503};
  int status = kStatuses[data[0] % std::size(kStatuses)];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  auto direct = update::DecodeOffer(body);
  if (!direct) UPDATE_FUZZ_CHECK(direct.error().text().starts_with("update offer: "));

  auto http = std::make_shared<net::testing::FakeHttpClient>();
  http->Answer(status, body);
  auto offer = update::PlatformOffer(http, "https://platform.example", "at_fuzz");
  auto r = offer(Ctx::Background());
  switch (status) {
    case 200:
      UPDATE_FUZZ_CHECK(r.has_value() == direct.has_value());
      if (r) UPDATE_FUZZ_CHECK(*r && (*r)->Manifest == direct->Manifest);
      break;
    case 204:
      UPDATE_FUZZ_CHECK(r && !*r);
      break;
    case 404:
    case 405:
      UPDATE_FUZZ_CHECK(!r && Is(r.error(), update::kErrNoReleases));
      break;
    default:
      UPDATE_FUZZ_CHECK(!r && r.error().text() == "update offer: platform answered 503");
  }
  return 0;
}
