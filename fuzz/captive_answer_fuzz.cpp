// What the captive-portal detection page answered, as the detector reads it: the status, the Location
// header and the body decide whether there is a portal and where. Input: the status on the first line, the
// Location on the second, the body after it.
#include <string>

#include "config/config.h"
#include "fuzz_support.h"
#include "netdetect/captive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ambertide;
  std::string_view text = fuzz::Text(data, size);
  netdetect::ProbeAnswer answer;
  size_t first = text.find('\n');
  std::string_view status = text.substr(0, first);
  int n = 0;
  for (char c : status.substr(0, 4)) n = n * 10 + (c >= '0' && c <= '9' ? c - '0' : 0);
  answer.status = n;
  if (first != std::string_view::npos) {
    std::string_view rest = text.substr(first + 1);
    size_t second = rest.find('\n');
    answer.location = std::string(rest.substr(0, second));
    if (second != std::string_view::npos) answer.body = std::string(rest.substr(second + 1));
  }
  constexpr std::string_view kProbe = "http://detect.example/hotspot.html";
  auto portal = netdetect::PortalOf(kProbe, netdetect::kCaptiveExpect, answer);
  if (portal && *portal != kProbe) {
    // Only a redirect's own absolute web URL is ever taken as the portal.
    FUZZ_CHECK(answer.status >= 300 && answer.status <= 399);
    FUZZ_CHECK(*portal == answer.location);
    auto url = config::ParseUrl(*portal);
    FUZZ_CHECK(url && (url->scheme == "http" || url->scheme == "https") && !url->host.empty());
  }
  if (answer.status == 200 && answer.body.find("Success") != std::string::npos) FUZZ_CHECK(!portal);
  return 0;
}
