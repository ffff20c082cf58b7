// The App's Caller over the local API client: one connection per call to the agent's pipe.
#pragma once

#include <string>

#include "tray/app/app.h"

namespace ambertide::tray::app {

Caller AgentCaller(std::string pipe);

}  // namespace ambertide::tray::app
