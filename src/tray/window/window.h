// A tray window: one native window showing the tray page, sized by the display scale, placed near the
// notification area (the popover) or centred (details), with the brand mark as its icon, and the bridge
// that turns the page's atInvoke calls into the tray's operations and delivers the answers as scripts, in
// the order they complete. Open returns when the window has closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tray/webhost/host.h"

namespace ambertide::tray::window {

// What the page's operations run against: the tray's App (the tray program implements it). Handle is
// called on worker threads, several at once, and never fails: every failure is inside the reply.
class Operations {
 public:
  virtual ~Operations() = default;
  // The Reply of op with arg, as JSON text ("{}" for an empty one).
  virtual std::string Handle(std::chrono::steady_clock::time_point deadline, std::string_view op,
                             std::string_view arg) = 0;
  // Installs the function that closes this window.
  virtual void SetClose(std::function<void()> close) = 0;
};

// The hidden popover's commands: lines from standard input; closed at its end.
class CommandQueue {
 public:
  // Blocks while the previous command has not been taken; dropped once the queue is closed.
  void Push(std::string line);
  void Close();
  // The next command, or none once the queue is closed and empty. Blocks.
  std::optional<std::string> Pop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

struct Spec {
  std::string View;
  std::string Lang;
  std::string Title;
  int Width = 0;  // device-independent pixels
  int Height = 0;
  std::shared_ptr<Operations> App;
  int64_t Event = 0;
  bool Hidden = false;
  std::shared_ptr<CommandQueue> Commands;  // only when hidden
};

// What Open needs of the platform; Default() is the real one.
struct Env {
  std::function<Result<std::unique_ptr<webhost::Host>>(const webhost::Options&)> new_host;
  double scale = 1;  // the display scale (system DPI / 96)
  std::function<std::optional<std::string>(std::string_view)> getenv;
  std::function<void(std::string_view)> log;  // one line each
  std::filesystem::path data_folder;          // the web engine's data folder
  std::vector<std::string> extra_args;        // further engine arguments (tests)

  static Env Default();
};

// Open's error when the web engine cannot be started.
inline constexpr ErrorId kErrNoRuntime{"the Microsoft Edge WebView2 runtime is not available"};

Status Open(const Spec& spec, const Env& env = Env::Default());

// ---- pure parts ----

// The scale of a system DPI (1 when unreadable).
double ScaleOfDpi(int dpi);
// A size scaled and truncated to whole pixels.
int Scaled(int v, double scale);
// round(size x scale): the icon sizes.
int IconSize(int size, double scale);
// Where a window goes so that its right and bottom edges are 12 pixels inside the work area's.
webhost::Rect NearNotificationArea(const webhost::Rect& work, const webhost::Rect& window);
// The web engine's data folder: <LOCALAPPDATA or temp>/Ambertide/WebView2.
std::filesystem::path DataFolder(const std::function<std::optional<std::string>(std::string_view)>& getenv,
                                 const std::filesystem::path& temp);
// The deadline of an operation: 10 minutes for sign_in, 30 seconds for every other.
std::chrono::steady_clock::duration DeadlineOf(std::string_view op);
// The script that delivers an answer: window.__atResolve(id, reply), the reply made script-safe.
std::string ResolveCall(int64_t id, std::string_view reply_json);
// The debug mode's start-up script: every uncaught page error goes to atLog as "message @line".
std::string_view DebugScript();

}  // namespace ambertide::tray::window
