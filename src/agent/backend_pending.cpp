// Operations whose components this agent does not have yet answer with a clear error, which the local API
// maps to "unavailable"; each moves to a file of its own when its component lands.
#include "agent/backend.h"

namespace ambertide::agent {

namespace {
std::unexpected<Error> NotAvailable(std::string_view op) {
  return Fail(std::string(op) + ": not available in this build");
}
}  // namespace

Result<std::string> AgentBackend::Bundle(const Ctx&) { return NotAvailable("bundle"); }
ambertide::Status AgentBackend::EnrollSignIn(const Ctx&, const localapi::SignInIn&) {
  return std::unexpected(localapi::RefusedError("already_enrolled"));
}
Result<localapi::HookOut> AgentBackend::HookCheck(const Ctx&, const localapi::HookIn&) {
  return NotAvailable("hook_check");
}
ambertide::Status AgentBackend::Pause(const Ctx&, const localapi::PauseIn&) { return NotAvailable("pause"); }
Result<localapi::ReportOut> AgentBackend::Report(const Ctx&, const localapi::ReportIn&) {
  return NotAvailable("report");
}
ambertide::Status AgentBackend::Resume(const Ctx&) { return NotAvailable("resume"); }

}  // namespace ambertide::agent
