// Fuzzes what the Linux web host reads from Chromium's DevTools pipe: the NUL-separated framing, each
// message's parse and the page's binding calls inside them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tray/webhost/cdp.h"

int FuzzDevtoolsMessage(const uint8_t* data, size_t size) {
  namespace cdp = ambertide::tray::webhost::cdp;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  cdp::Framer framer;
  // Fed in two pieces, so that a message can straddle reads.
  framer.Feed(text.substr(0, size / 2));
  framer.Feed(text.substr(size / 2));
  while (auto msg = framer.Next()) {
    if (msg->find('\0') != std::string::npos) std::abort();
    auto m = cdp::Parse(*msg);
    if (!m) continue;
    if (!m->id && m->method.empty()) std::abort();
    (void)cdp::ParseBindingCalled(*m);
    (void)cdp::Find(m->result, {"result", "value"});
  }
  // The whole input as one message too.
  (void)cdp::Parse(text);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzDevtoolsMessage(data, size);
}
