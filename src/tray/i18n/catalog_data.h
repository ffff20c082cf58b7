// The translation catalogues as compiled into the program (generated from catalog/*.json at build time).
#pragma once

#include <string_view>
#include <vector>

namespace ambertide::tray::i18n {

struct EmbeddedCatalog {
  std::string_view lang;
  std::string_view json;  // one flat JSON object: English text -> translation
};

// Every catalogue, in the order of the tray languages after English.
const std::vector<EmbeddedCatalog>& EmbeddedCatalogs();

}  // namespace ambertide::tray::i18n
