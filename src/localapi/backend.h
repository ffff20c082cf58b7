// What the local API server calls to answer each operation. Three implementations exist: the agent backend
// after enrollment, the setup backend before it, and the swappable front that the server is given and that
// forwards to whichever of the two is current.
//
// Calls are blocking and may take a while (platform calls); the server runs each on a thread of its own,
// never on an I/O thread, and cancels ctx 29 seconds after the request arrived. Every implementation must
// be safe for concurrent calls.
#pragma once

#include <cstdint>
#include <string>

#include "base/ctx.h"
#include "base/error.h"
#include "base/time.h"
#include "localapi/records.h"
#include "warn/warning.h"

namespace ambertide::localapi {

// A backend's refusal with a code that the server passes to the client unchanged.
// Its text is "localapi: refused: " + code.
Error RefusedError(std::string code);
// The code of the RefusedError that err is or wraps; empty when it is none.
std::string RefusedCode(const Error& err);

// "localapi: not managed" and "localapi: disabled by policy": answered as not_managed and disabled.
extern const ErrorId kErrNotManaged;
extern const ErrorId kErrDisabled;

// Inside this namespace `Status` is the agent status record; the error-or-nothing result is spelled
// ambertide::Status.
class Backend {
 public:
  virtual ~Backend() = default;

  // Raw JSON answered unchanged.
  virtual Result<std::string> Activity(const Ctx& ctx, SystemTime since) = 0;
  virtual Result<warn::Answered> AnswerWarn(const Ctx& ctx, const WarnIn& in) = 0;
  // The diagnostics bundle's bytes.
  virtual Result<std::string> Bundle(const Ctx& ctx) = 0;
  virtual ambertide::Status CheckUpdate(const Ctx& ctx) = 0;
  // Encoded JSON of the diagnostics value.
  virtual Result<std::string> Diagnostics(const Ctx& ctx) = 0;
  virtual ambertide::Status EnrollSignIn(const Ctx& ctx, const SignInIn& in) = 0;
  virtual EventsOut Events(int64_t after) = 0;
  virtual ambertide::Status Feedback(const Ctx& ctx, const FeedbackIn& in) = 0;
  virtual Result<HookOut> HookCheck(const Ctx& ctx, const HookIn& in) = 0;
  virtual ambertide::Status Pause(const Ctx& ctx, const PauseIn& in) = 0;
  virtual Result<ReportOut> Report(const Ctx& ctx, const ReportIn& in) = 0;
  virtual ambertide::Status Resume(const Ctx& ctx) = 0;
  virtual ambertide::Status SignInUser(const Ctx& ctx, const SignInIn& in) = 0;
  virtual ambertide::Status SignOutUser(const Ctx& ctx) = 0;
  virtual localapi::Status Status(const Ctx& ctx) = 0;
  virtual ambertide::Status SyncPolicy(const Ctx& ctx) = 0;
  virtual ambertide::Status TrustCA(const Ctx& ctx) = 0;
  virtual Result<warn::Warning> Warn(const Ctx& ctx, const WarnIn& in) = 0;
};

}  // namespace ambertide::localapi
