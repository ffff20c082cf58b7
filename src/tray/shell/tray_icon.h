// The notification-area icon and its menu (TrayIcon): the menu process hands it the whole menu model after
// every change (icon state, tooltip, items with titles, tooltips, visibility and enablement) and gets the
// clicks back. Callbacks run on the icon's own thread and must return quickly. On Linux the icon is a
// StatusNotifierItem with a com.canonical.dbusmenu menu on the session bus.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tray/menu/menu.h"

namespace ambertide::tray::shell {

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;

  // Called on a left click of the icon (the item's Activate).
  virtual void OnLeftClick(std::function<void()> fn) = 0;
  // Called with the item id of each menu click.
  virtual void OnMenuClick(std::function<void(std::string_view id)> fn) = 0;

  // Shows the model: the icon of model.icon, the tooltip and the items. Parts that did not change are not
  // announced again; the icon is drawn only when its state changes.
  virtual void Update(const menu::Model& model) = 0;

  // Runs until Quit: start is called once the icon is up, exit before Run returns.
  virtual Status Run(std::function<void()> start, std::function<void()> exit) = 0;
  // Ends Run (once; later calls do nothing).
  virtual void Quit() = 0;
};

}  // namespace ambertide::tray::shell
