// The developer CA bundle: the system's root certificates followed by the organization CA, each
// certificate once, as plain PEM "CERTIFICATE" blocks, for tools that read a CA file instead of the
// Windows certificate store.
#pragma once

#include <string>
#include <string_view>

namespace ambertide::devenv {

// Reads the PEM blocks of both inputs in order and keeps each "CERTIFICATE" whose bytes were not seen
// before; other blocks and the text between blocks are dropped.
std::string BuildBundle(std::string_view roots, std::string_view org_ca);

}  // namespace ambertide::devenv
