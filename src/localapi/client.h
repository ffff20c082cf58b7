// The local API client that both programs link (the tray and the hook command): one request line to the
// agent and one answer line back, over a connection of its own. Calls block the calling thread, so they
// belong on worker threads, never on an I/O thread. Nothing of the server is linked with it.
#pragma once

#include <boost/json/fwd.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "localapi/records.h"
#include "platform/local_ipc.h"
#include "warn/warning.h"

namespace ambertide::localapi {

// The error of an answer with ok false: "agent refused: " + code. Clients map the code to a message and
// never parse the text.
Error CallError(std::string code);
// The code of the CallError that err is or wraps; empty when it is none (or the agent sent no code).
std::string CallErrorCode(const Error& err);
// Whether err is, or wraps, a CallError: the agent answered, and refused.
bool IsCallError(const Error& err);

// The answer of `bundle`: the diagnostics bundle's bytes (sent as base64).
struct BundleOut {
  std::string bytes;
};

// Connects to the agent's pipe (see platform::DialIpc: ctx's deadline or 5 s; a busy pipe is retried).
Result<std::unique_ptr<platform::IpcClientConn>> Dial(const Ctx& ctx, std::string_view name);
// Whether a local user account can reach the local API; always true, every local user may connect.
bool MayConnect(std::string_view user);

// Sends req to the agent listening on the pipe name and reads its answer, within ctx's deadline (30 s
// when it has none; cancelling ctx ends the call). Errors: the connect error as it came; the write or read
// error; an answer that is not a response; a CallError when the agent refused; when out is given, an error
// decoding the answer's data into it. out is only written on success.
ambertide::Status Call(const Ctx& ctx, std::string_view name, const Request& req);
ambertide::Status Call(const Ctx& ctx, std::string_view name, const Request& req, Status* out);
ambertide::Status Call(const Ctx& ctx, std::string_view name, const Request& req, EventsOut* out);
ambertide::Status Call(const Ctx& ctx, std::string_view name, const Request& req, ReportOut* out);
ambertide::Status Call(const Ctx& ctx, std::string_view name, const Request& req, HookOut* out);
ambertide::Status Call(const Ctx& ctx, std::string_view name, const Request& req, warn::Warning* out);
ambertide::Status Call(const Ctx& ctx, std::string_view name, const Request& req, warn::Answered* out);
ambertide::Status Call(const Ctx& ctx, std::string_view name, const Request& req, BundleOut* out);
// Any answer as plain JSON (activity, diagnostics, feedback's {}).
ambertide::Status Call(const Ctx& ctx, std::string_view name, const Request& req, boost::json::value* out);

}  // namespace ambertide::localapi
