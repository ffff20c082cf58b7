#include "tray/webhost/bridge.h"

#include <boost/json/value.hpp>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "tray/ui/ui.h"

namespace ambertide::tray::webhost {

Result<CallMessage> DecodeCallMessage(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return std::unexpected(v.error());
  CallMessage m;
  bool have_params = false;
  json::ObjectDecoder d;
  d.Int("id", &m.id).String("method", &m.method).Custom("params", [&](const boost::json::value& p) -> Status {
    if (!p.is_array()) return std::unexpected(json::TypeError(p, "params", "array"));
    m.params = p.get_array();
    have_params = true;
    return Ok();
  });
  if (auto st = d.Decode(*v, {.allow_unknown = true}); !st) return std::unexpected(st.error());
  (void)have_params;
  return m;
}

std::string ResolveScript(int64_t id, std::string_view json) {
  std::string n = std::to_string(id);
  return "window._rpc[" + n + "].resolve(" + ui::ScriptSafe(json) + "); window._rpc[" + n + "] = undefined";
}

std::string RejectScript(int64_t id, std::string_view error) {
  std::string n = std::to_string(id);
  return "window._rpc[" + n + "].reject(" + ui::Quote(error) + "); window._rpc[" + n + "] = undefined";
}

std::string BindScript(std::string_view name, std::string_view post) {
  std::string q = ui::Quote(name);
  return "(function() { var name = " + q +
         ";\n"
         "  var RPC = window._rpc = (window._rpc || {nextSeq: 1});\n"
         "  window[name] = function() {\n"
         "    var seq = RPC.nextSeq++;\n"
         "    var promise = new Promise(function(resolve, reject) {\n"
         "      RPC[seq] = {resolve: resolve, reject: reject};\n"
         "    });\n"
         "    " +
         std::string(post) +
         "(JSON.stringify({id: seq, method: name, params: Array.prototype.slice.call(arguments)}));\n"
         "    return promise;\n"
         "  };\n"
         "})();";
}

Status Bindings::Add(std::string_view name, Function fn) {
  if (!fn.call) return Fail("only functions can be bound");
  std::lock_guard lock(mu_);
  table_.insert_or_assign(std::string(name), std::move(fn));
  return Ok();
}

std::optional<std::string> Bindings::Receive(std::string_view text,
                                             const std::function<void(std::string_view)>& log) {
  auto msg = DecodeCallMessage(text);
  if (!msg) {
    if (log) log("invalid RPC message: " + msg.error().text());
    return std::nullopt;
  }
  Function fn;
  {
    std::lock_guard lock(mu_);
    auto it = table_.find(msg->method);
    if (it != table_.end()) fn = it->second;
  }
  if (!fn.call) return ResolveScript(msg->id, "null");
  size_t n = msg->params.size();
  bool fits = fn.variadic ? n + 1 >= fn.params : n == fn.params;
  if (!fits) return RejectScript(msg->id, "function arguments mismatch");
  FunctionResult r = fn.call(msg->params);
  if (!r) return RejectScript(msg->id, r.error().text());
  return ResolveScript(msg->id, r->value_or("null"));
}

}  // namespace ambertide::tray::webhost
