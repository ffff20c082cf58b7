// The policy's trusted networks and the machine's addresses as the trusted-network detector parses them:
// one prefix or address per line. A parsed prefix is in canonical form and contains its own network
// address; a parsed address reads back the same.
#include <string>

#include "fuzz_support.h"
#include "netdetect/ip_prefix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ambertide;
  std::string_view text = fuzz::Text(data, size);
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (auto p = netdetect::ParsePrefix(line)) {
      FUZZ_CHECK(p->bits >= 0 && p->bits <= (p->addr.v4 ? 32 : 128));
      FUZZ_CHECK(p->Contains(p->addr));
      auto again = netdetect::ParsePrefix(p->String());
      FUZZ_CHECK(again && again->String() == p->String());
    }
    if (auto a = netdetect::ParseIp(line)) {
      auto again = netdetect::ParseIp(a->String());
      FUZZ_CHECK(again && again->v4 == a->v4 && again->bytes == a->bytes);
      (void)a->Local();
    }
  }
  return 0;
}
