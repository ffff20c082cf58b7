// The only place where the hook command reaches the local API; everything else of the hook command is
// tested with injected calls.
#include "hook/agent_client.h"

#include "hook/handler.h"
#include "localapi/client.h"

namespace ambertide::hook {

Result<localapi::HookOut> callAgent(const Ctx& ctx, const std::string& pipe, const localapi::HookIn& in) {
  localapi::HookOut out;
  localapi::Request req{.op = "hook_check", .hook = in};
  auto st = localapi::Call(ctx, pipe, req, &out);
  if (!st) {
    // A refusal by the agent carries its code on to the handler; checkAll tells a time-out from an
    // unreachable agent by the context.
    if (std::string code = localapi::CallErrorCode(st.error()); !code.empty()) {
      return std::unexpected(AgentRefused(code));
    }
    return std::unexpected(st.error());
  }
  return out;
}

}  // namespace ambertide::hook
