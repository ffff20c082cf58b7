// The JSON form of an activity event: written with its keys in their fixed order (the empty optional ones
// left out, "masked" null when absent), and read from the platform's answers, which may carry more.
#pragma once

#include <boost/json/fwd.hpp>
#include <string>

#include "base/error.h"
#include "base/json_writer.h"
#include "events/event.h"

namespace ambertide::events {

void WriteEvent(json::Writer& w, const Event& e);
std::string EncodeEvent(const Event& e);

// Unknown members are skipped; a member of the wrong type is an error.
Status DecodeEvent(const boost::json::value& v, Event* out);

}  // namespace ambertide::events
