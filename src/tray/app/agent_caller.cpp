#include "tray/app/agent_caller.h"

#include "localapi/client.h"

namespace ambertide::tray::app {

Caller AgentCaller(std::string pipe) {
  return
      [pipe = std::move(pipe)](const Ctx& ctx, const localapi::Request& req) -> Result<boost::json::value> {
        boost::json::value out;
        if (auto called = localapi::Call(ctx, pipe, req, &out); !called)
          return std::unexpected(called.error());
        return out;
      };
}

}  // namespace ambertide::tray::app
