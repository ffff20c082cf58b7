#include "localapi/backend.h"

namespace ambertide::localapi {

namespace {
constexpr std::string_view kRefusedPrefix = "localapi: refused: ";
}

const ErrorId kErrNotManaged{"localapi: not managed"};
const ErrorId kErrDisabled{"localapi: disabled by policy"};

Error RefusedError(std::string code) { return Error(std::string(kRefusedPrefix) + code); }

std::string RefusedCode(const Error& err) {
  for (const Error* e = &err; e; e = e->cause()) {
    if (e->id() == nullptr && e->text().starts_with(kRefusedPrefix)) return e->text().substr(kRefusedPrefix.size());
  }
  return {};
}

}  // namespace ambertide::localapi
