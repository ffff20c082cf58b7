#include "tray/notify/catalogue_renderer.h"

#include "notice/catalogue.h"
#include "notice/messages.h"

namespace ambertide::tray::notify {

NoticeRenderer CatalogueRenderer() {
  NoticeRenderer r;
  r.LanguageFor = [](const policy::Messages& m, std::string_view tray_lang) {
    return m.LanguageFor(tray_lang);
  };
  r.Warn = [](std::string_view lang, std::string_view app, const std::vector<std::string>& categories,
              std::string_view org_name) {
    notice::Messages m;
    m.OrgName = std::string(org_name);
    return m.Warn(app, categories, lang);
  };
  r.Block = [](const policy::Messages& m, std::string_view app, const std::vector<std::string>& categories,
               std::string_view lang) { return m.Block(app, categories, lang); };
  r.Mask = [](const policy::Messages& m, std::string_view app, const std::vector<std::string>& categories,
              std::string_view lang) { return m.Mask(app, categories, lang); };
  return r;
}

}  // namespace ambertide::tray::notify
