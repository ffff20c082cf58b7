// Minimal definitions of the local API's backend errors so that the hook check links before the local API
// package is part of the build. The local API package defines these itself; when it lands, this file goes.
#include "localapi/backend.h"

namespace ambertide::localapi {

namespace {
constexpr ErrorId kErrRefused{"localapi: refused"};
constexpr std::string_view kRefusedPrefix = "localapi: refused: ";
}  // namespace

const ErrorId kErrNotManaged{"localapi: not managed"};
const ErrorId kErrDisabled{"localapi: disabled by policy"};

Error RefusedError(std::string code) { return Error(kErrRefused).Rewrite(std::string(kRefusedPrefix) + code); }

std::string RefusedCode(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->cause() != nullptr && e->cause()->id() == &kErrRefused && e->text().starts_with(kRefusedPrefix)) {
      return e->text().substr(kRefusedPrefix.size());
    }
  }
  return "";
}

}  // namespace ambertide::localapi
