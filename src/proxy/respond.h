// Answers that the steering proxy and the gates in front of it write alike: a refusal as a problem
// document, the PAC, and "404 page not found".
#pragma once

#include <string_view>

#include "net/handler.h"
#include "proxy/decide.h"

namespace ambertide::proxy {

void WriteRefusal(net::ResponseWriter& w, const Refusal& r);
void WritePac(net::ResponseWriter& w, std::string_view pac);
void WriteNotFound(net::ResponseWriter& w);

}  // namespace ambertide::proxy
