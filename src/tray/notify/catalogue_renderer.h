// The notice renderer that the programs use: the shared notice catalogue and the organization's messages
// (notice::Messages) render the texts that explain a block, a mask or a warning in the notice language.
#pragma once

#include "tray/notify/notify.h"

namespace ambertide::tray::notify {

NoticeRenderer CatalogueRenderer();

}  // namespace ambertide::tray::notify
