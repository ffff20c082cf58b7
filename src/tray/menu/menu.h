// The tray menu as data: the notification-area icon's name and tooltip and every menu item with its title,
// tooltip, visibility and enablement, as a pure function of the last View (none before the first status).
// The menu process applies this model to the platform's icon and menu and maps clicks through ActionOf.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tray/view/view.h"

namespace ambertide::tray::menu {

// The item ids, top to bottom; separators have an empty id.
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kSignIn = "signIn";
inline constexpr std::string_view kOpen = "open";
inline constexpr std::string_view kDetails = "details";
inline constexpr std::string_view kHelp = "help";
inline constexpr std::string_view kReport = "report";
inline constexpr std::string_view kSync = "sync";
inline constexpr std::string_view kUpdate = "update";
inline constexpr std::string_view kQuit = "quit";

struct Item {
  std::string id;  // empty for a separator
  std::string title;
  std::string tooltip;  // empty when the item has none
  bool visible = true;
  bool enabled = true;

  bool separator() const { return id.empty(); }
  bool operator==(const Item&) const = default;
};

struct Model {
  std::string icon;     // the icon to draw: off, attention, paused or protected
  std::string tooltip;  // the icon's tooltip
  std::string lang;     // the menu's language
  std::vector<Item> items;

  bool operator==(const Model&) const = default;
};

// The model for the last view, or for the start (view null) in the operating system's language.
Model Build(const view::View* view, std::string_view os_lang);

// What a click on an item does.
enum class Action {
  kNone,           // the status line and separators
  kShowSignIn,     // show the "signin" window
  kTogglePopover,  // toggle the "popover" window (also the icon's left click)
  kShowDetails,    // show the "details" window
  kOpenHelp,       // open the organization's help page
  kShowReport,     // show the "report" window
  kSyncPolicy,     // agent sync_policy
  kCheckUpdate,    // agent check_update
  kQuit,           // quit the menu process
};
Action ActionOf(std::string_view id);

}  // namespace ambertide::tray::menu
