// ADAPTER, to be completed when the local API client is part of the build: the only place where the hook
// command reaches the local API. Everything else of the hook command is tested with injected calls.
//
// Completion (a few lines):
//   localapi::HookOut out;
//   localapi::HookIn copy = in;
//   auto st = localapi::Call(ctx, pipe, &out, "hook_check", ..., /*hook=*/&copy);
//   if (!st) {
//     // A refusal by the agent (CallError) carries its code on to the handler.
//     if (std::string code = <code of the CallError in st.error()>; !code.empty()) {
//       return std::unexpected(AgentRefused(code));
//     }
//     return std::unexpected(st.error());  // checkAll tells a time-out from an unreachable agent
//   }
//   return out;
#include "hook/agent_client.h"

#include "hook/handler.h"

namespace ambertide::hook {

Result<localapi::HookOut> callAgent(const Ctx&, const std::string& pipe, const localapi::HookIn&) {
  // Until the client is wired in, the agent counts as unreachable: the hook fails open or closed as
  // configured, never silently passes.
  return Fail("hook: no local API client in this build (pipe " + pipe + ")");
}

}  // namespace ambertide::hook
