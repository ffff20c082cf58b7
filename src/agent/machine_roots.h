// The TLS client's machine roots follow the platform's certificate store, so the organization CA and any
// root an administrator trusted there count for the forward proxy and the platform calls, as they do for
// the other programs on the machine.
#pragma once

#include "base/error.h"
#include "platform/cert_store.h"

namespace ambertide::agent {

// Hands the store's roots to the TLS client (connections made afterwards trust them). A store that cannot
// be read leaves the roots as they were.
Status LoadMachineRoots(const platform::CertStore& store);

}  // namespace ambertide::agent
