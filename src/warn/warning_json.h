// The JSON form of a warning and of the platform's answer to the user's choice: read from the platform,
// written to the local API's clients, read again by the tray.
#pragma once

#include <boost/json/fwd.hpp>

#include "base/error.h"
#include "base/json_writer.h"
#include "warn/warning.h"

namespace ambertide::warn {

void WriteWarning(json::Writer& w, const Warning& warning);
void WriteAnswered(json::Writer& w, const Answered& answered);

// Unknown members are skipped; a member of the wrong type, or a time that does not parse, is an error.
Status DecodeWarning(const boost::json::value& v, Warning* out);
Status DecodeAnswered(const boost::json::value& v, Answered* out);

}  // namespace ambertide::warn
