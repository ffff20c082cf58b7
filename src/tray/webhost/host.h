// The seam between a tray window and the browser engine that shows its page: a native window with an
// embedded engine that runs scripts at every document start, binds functions the page can call, loads a
// document from a string, evaluates scripts and runs functions on the window's own thread. Windows hosts
// the WebView2 control; Linux drives Chromium over its DevTools protocol (chromium_host.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tray/webhost/bridge.h"

namespace ambertide::tray::webhost {

// How SetSize treats the size: fixed removes the sizing frame, minimum and maximum only record limits.
enum class Hint { kNone = 0, kFixed = 1, kMinimum = 2, kMaximum = 3 };

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct Options {
  bool debug = false;  // context menus and developer tools of the engine stay off unless set
  std::filesystem::path data_folder;
  bool autofocus = true;
  std::string title;
  int width = 0;  // outer size; 640 x 480 when 0
  int height = 0;
  bool center = false;  // centred on the primary screen (the details window)
  bool hidden = false;  // created hidden, shown later with Show (the spare popover)
  // Linux: further engine arguments (tests open a DevTools port with them); none in the product.
  std::vector<std::string> extra_args;
  // Where the engine's own output goes (standard error in debug mode); a log function for the host's lines.
  std::function<void(std::string_view)> log;
};

class Host {
 public:
  virtual ~Host() = default;

  // Runs script at the start of every document, before the page's own scripts.
  virtual void Init(std::string_view script) = 0;
  // Offers fn to the page as window[name]; calls arrive on the window's thread.
  virtual Status Bind(std::string_view name, Function fn) = 0;
  // Loads the document from the string.
  virtual void SetHtml(std::string_view html) = 0;
  // Runs script in the current document.
  virtual void Eval(std::string_view script) = 0;
  // Runs fn on the window's thread (the thread in Run).
  virtual void Dispatch(std::function<void()> fn) = 0;
  // Sets the page area to width x height (kNone, kFixed) or records a size limit (kMinimum, kMaximum).
  virtual void SetSize(int width, int height, Hint hint) = 0;
  // The message loop: runs dispatched functions until Terminate; returns when the window ends.
  virtual void Run() = 0;
  virtual void Terminate() = 0;
  // Closes the window.
  virtual void Destroy() = 0;
  // The native window's identity (a window handle on Windows, the engine's window id on Linux).
  virtual intptr_t Window() = 0;

  // Placement: the desktop's work area and the window's outer rectangle, and moving the window without
  // resizing it. Either query may fail; the window then stays where it is.
  virtual Result<Rect> WorkArea() = 0;
  virtual Result<Rect> Bounds() = 0;
  virtual void Move(int x, int y) = 0;
  // Shows a hidden window and brings it to the foreground.
  virtual void Show() = 0;
  // The window's small and big icons, as PNG bytes.
  virtual void SetIcons(std::string_view small_png, std::string_view big_png) = 0;
};

// The platform's host (Chromium on Linux). Fails when the engine is missing or does not start.
Result<std::unique_ptr<Host>> NewWithOptions(const Options& opts);

}  // namespace ambertide::tray::webhost
