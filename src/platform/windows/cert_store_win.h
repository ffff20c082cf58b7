// The Windows trusted roots with the certutil.exe it runs named by the caller: what OpenCertStore gives with
// the system's own certutil, and what the tests give a stand-in program (Wine has no certutil).
#pragma once

#include <filesystem>
#include <memory>

#include "platform/cert_store.h"

namespace ambertide::platform::win {

std::unique_ptr<CertStore> OpenSystemCertStore(std::filesystem::path certutil);

}  // namespace ambertide::platform::win
