// The one operation that an enrolled agent refuses outright: enrolling again through a sign-in.
#include "agent/backend.h"

namespace ambertide::agent {

ambertide::Status AgentBackend::EnrollSignIn(const Ctx&, const localapi::SignInIn&) {
  return std::unexpected(localapi::RefusedError("already_enrolled"));
}

}  // namespace ambertide::agent
