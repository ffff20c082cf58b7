#include "proxy/respond.h"

namespace ambertide::proxy {

void WriteRefusal(net::ResponseWriter& w, const Refusal& r) {
  w.Header().Set("Content-Type", "application/problem+json");
  w.WriteHeader(r.status);
  w.Write(ProblemJSON(r.status, r.code, r.detail));
}

void WritePac(net::ResponseWriter& w, std::string_view pac) {
  w.Header().Set("Content-Type", "application/x-ns-proxy-autoconfig");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(pac);
}

void WriteNotFound(net::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

}  // namespace ambertide::proxy
