// The organization's end-user texts as the policy carries them. They and their cleaning rules belong to
// the notice texts that both programs share; the policy reads them under these names.
#pragma once

#include "notice/messages.h"

namespace ambertide::policy {

using notice::DecodeMessages;
using notice::HTTPSLink;
using notice::Messages;
using notice::plain;

}  // namespace ambertide::policy
