// A window process of ambertide-tray (-window MODE): one page window whose operations the tray's App
// answers. It checks the mode, takes the window's lock, builds the App, finds the window's language, title
// and event, feeds a hidden popover's standard input to the window as commands, closes the window on a
// termination signal, and runs the window until it closes.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "tray/app/app.h"
#include "tray/entry/command_lines.h"
#include "tray/entry/entry.h"
#include "tray/log/text_log.h"
#include "tray/window/window.h"

namespace ambertide::tray::entry {

// Runs the window process of f.window; returns the exit code: usage errors 2, another process holding the
// window's lock 0, the window closed 0, the web engine unavailable 1 (logged as "window").
int WindowProcess(const Flags& f, const std::string& pipe, const std::filesystem::path& self,
                  const TestKnobs& knobs, const log::TextLog& log);

// The page's operations answered by the App: each call runs App::Handle within its deadline and encodes the
// Reply. The App's Close is routed through here, so that a close asked for before the window has installed
// its own (a termination signal while the engine starts) still closes the window once it is open.
class AppOperations final : public window::Operations {
 public:
  AppOperations();

  // Set up before the window opens, read only afterwards; its Close belongs to this adapter.
  app::App& App() { return app_; }

  std::string Handle(std::chrono::steady_clock::time_point deadline, std::string_view op,
                     std::string_view arg) override;
  void SetClose(std::function<void()> close) override;
  // Closes the window now, or as soon as it is open.
  void Close();

 private:
  app::App app_;
  std::mutex mu_;
  std::function<void()> close_;
  bool closing_ = false;
};

}  // namespace ambertide::tray::entry
