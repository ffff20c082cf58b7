// The local API's errors that carry a code: a backend's refusal and the client's view of a refused answer.
// Each is a text made over a fixed marker, so that the code can be found however deeply the error is
// wrapped.
#include "localapi/backend.h"
#include "localapi/client.h"

namespace ambertide::localapi {

const ErrorId kErrNotManaged{"localapi: not managed"};
const ErrorId kErrDisabled{"localapi: disabled by policy"};

namespace {

const ErrorId kRefusedMarker{"localapi: refused"};
const ErrorId kCallMarker{"agent refused"};

Error WithCode(const ErrorId& marker, std::string code) {
  return Error(marker).Rewrite(std::string(marker.text) + ": " + code);
}

// The code of the error in err's chain that was made over marker; empty when there is none.
std::string CodeOf(const Error& err, const ErrorId& marker) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    const Error* c = e->cause();
    size_t prefix = marker.text.size() + 2;
    if (c != nullptr && c->id() == &marker && e->text().size() >= prefix) return e->text().substr(prefix);
  }
  return "";
}

}  // namespace

Error RefusedError(std::string code) { return WithCode(kRefusedMarker, std::move(code)); }
std::string RefusedCode(const Error& err) { return CodeOf(err, kRefusedMarker); }

Error CallError(std::string code) { return WithCode(kCallMarker, std::move(code)); }
std::string CallErrorCode(const Error& err) { return CodeOf(err, kCallMarker); }
bool IsCallError(const Error& err) { return Is(err, kCallMarker); }

}  // namespace ambertide::localapi
