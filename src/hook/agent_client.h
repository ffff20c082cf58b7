// The hook command's one call into the local API client: a hook_check request on the agent's pipe.
#pragma once

#include <string>

#include "base/ctx.h"
#include "base/error.h"
#include "localapi/records.h"

namespace ambertide::hook {

// Sends {"op":"hook_check","hook":in} on the pipe and returns the agent's HookOut. A refusal (ok false)
// comes back as AgentRefused(code).
Result<localapi::HookOut> callAgent(const Ctx& ctx, const std::string& pipe, const localapi::HookIn& in);

}  // namespace ambertide::hook
