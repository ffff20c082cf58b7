// The menu process's one object: the Menubar keeps the notification-area icon and its menu in step with the
// agent's status (polled every 10 s), turns the agent's activity events (polled every 1.5 s after a cursor)
// into rate-limited notifications and warning windows, and starts, tracks and closes the window processes,
// with one hidden popover pre-started so that a click shows it at once. The agent, the icon, the
// notification sender and process starting are seams, so all of it runs against fakes in tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "events/event.h"
#include "tray/app/app.h"
#include "tray/log/text_log.h"
#include "tray/notify/notify.h"
#include "tray/shell/notifier.h"
#include "tray/shell/tray_icon.h"
#include "tray/shell/window_process.h"
#include "tray/view/view.h"

namespace ambertide::tray::menubar {

struct Options {
  app::Caller Call;                 // the agent
  shell::TrayIcon* Icon = nullptr;  // the notification-area icon (outlives the Menubar)
  log::TextLog Log;
  // Creates the notification sender at start; an error means no notifications.
  std::function<Result<std::unique_ptr<shell::Notifier>>()> NewSender;
  // Starts the own executable with these arguments (a pipe to its input when asked).
  std::function<Result<std::unique_ptr<shell::WindowProcess>>(const std::vector<std::string>& args,
                                                              bool stdin_pipe)>
      Start;
  std::function<Status(std::string_view url)> OpenPage;
  std::function<SystemTime()> Now;  // the system clock when absent
  view::Zone Loc;                   // UTC when absent
  std::string OSLang;               // i18n::OS() when empty
  notify::NoticeRenderer Render;    // the shared catalogue's when absent
  bool PrestartOn = true;
  std::chrono::milliseconds SpareWait{3000};
  std::chrono::milliseconds StatusEvery{10000};
  std::chrono::milliseconds EventsEvery{1500};
};

class Menubar {
 public:
  explicit Menubar(Options opts);
  // Stops every task (closeWindows first when it has not run).
  ~Menubar();
  Menubar(const Menubar&) = delete;
  Menubar& operator=(const Menubar&) = delete;

  // The icon loop's start callback: icon, menu, notifications, the pollers and the spare popover.
  void ready();
  // The icon loop's exit callback: kills every window process and the spare; nothing is pre-started again.
  void closeWindows();
  // Ends every task and waits for them.
  void Stop();

  // One status poll now (also what a closed window triggers).
  void refresh();
  // What the icon's left click does.
  void toggle(std::string_view mode);
  void show(std::string_view mode);
  // An activity event of kind "warn".
  void askWarn(const events::Event& event);

  // The last view applied, for tests.
  std::optional<view::View> lastView() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ambertide::tray::menubar
