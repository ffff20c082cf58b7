// Fuzzes the page's call messages as the window receives them: decoding and dispatch to bound functions of
// fixed and variadic arity. Whatever the page sends, the answer is one settling script or none.
#include <boost/json/serialize.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tray/webhost/bridge.h"

int FuzzBridgeCall(const uint8_t* data, size_t size) {
  namespace wh = ambertide::tray::webhost;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static wh::Bindings* bindings = [] {
    auto* b = new wh::Bindings;
    auto echo = [](const boost::json::array& a) -> wh::FunctionResult { return boost::json::serialize(a); };
    (void)b->Add("atInvoke", wh::Function{3, false, echo});
    (void)b->Add("atLog", wh::Function{1, true, echo});
    return b;
  }();
  auto script = bindings->Receive(text, [](std::string_view) {});
  if (script) {
    if (!script->starts_with("window._rpc[")) std::abort();
    // Nothing the page sent can end the script element it would stand in.
    if (script->find('<') != std::string::npos) std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzBridgeCall(data, size); }
