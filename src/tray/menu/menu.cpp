#include "tray/menu/menu.h"

#include "tray/i18n/i18n.h"

namespace ambertide::tray::menu {

using i18n::T;

Model Build(const view::View* view, std::string_view os_lang) {
  Model m;
  m.lang = view != nullptr ? view->Lang : std::string(os_lang);
  const std::string& lang = m.lang;
  m.icon = view != nullptr ? view->Icon : "off";
  m.tooltip = view != nullptr ? T(lang, "Ambertide: {0}", view->Title) : std::string("Ambertide");

  // Before the first status the optional items are hidden and the rest stay as they are built.
  bool can_sign_in = view != nullptr && view->CanSignIn;
  bool has_help = view != nullptr && !view->HelpURL.empty();
  bool can_report = view != nullptr && view->CanReport;
  bool can_sync = view == nullptr || view->CanSync;
  bool can_update = view == nullptr || view->CanUpdate;

  auto item = [&](std::string_view id, std::string title, std::string_view tooltip, bool visible,
                  bool enabled) {
    m.items.push_back(Item{std::string(id), std::move(title),
                           tooltip.empty() ? std::string() : T(lang, tooltip), visible, enabled});
  };
  auto separator = [&] { m.items.push_back(Item{}); };

  item(kStatus, view != nullptr ? view->Title : T(lang, "Checking protection…"), "", true, false);
  item(kSignIn, T(lang, "Sign in…"), "Sign in with your work account to finish setting up Ambertide",
       can_sign_in, true);
  separator();
  item(kOpen, T(lang, "Open Ambertide"), "Show protection status and today's activity", true, true);
  item(kDetails, T(lang, "Details…"), "Every protection check, covered apps and diagnostics", true, true);
  item(kHelp, T(lang, "Get help…"), "Your organization's help page", has_help, true);
  item(kReport, T(lang, "Report an issue…"), "Send your IT team a report, with diagnostics if you allow it",
       can_report, true);
  separator();
  item(kSync, T(lang, "Sync policy"), "Get your company's latest policy now", true, can_sync);
  item(kUpdate, T(lang, "Check for updates"), "", true, can_update);
  separator();
  item(kQuit, T(lang, "Quit Ambertide menu"), "Protection keeps running", true, true);
  return m;
}

Action ActionOf(std::string_view id) {
  if (id == kSignIn) return Action::kShowSignIn;
  if (id == kOpen) return Action::kTogglePopover;
  if (id == kDetails) return Action::kShowDetails;
  if (id == kHelp) return Action::kOpenHelp;
  if (id == kReport) return Action::kShowReport;
  if (id == kSync) return Action::kSyncPolicy;
  if (id == kUpdate) return Action::kCheckUpdate;
  if (id == kQuit) return Action::kQuit;
  return Action::kNone;
}

}  // namespace ambertide::tray::menu
