// Rate limits and merges the notifications of activity events per app: a block is told at most once per 10
// seconds per app (later ones are dropped), a masking at most once per 60 seconds per app, and the masking
// events within that window are held and told as one summary when the window ends. Notices and warnings are
// told at once. Nothing is delivered or built while the limiter's mutex is held.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/time.h"
#include "events/event.h"
#include "policy/messages.h"
#include "tray/notify/notify.h"

namespace ambertide::tray::notify {

class Limiter {
 public:
  using Timer = std::function<void(std::chrono::nanoseconds delay, std::function<void()> action)>;

  static constexpr auto kBlockWindow = std::chrono::seconds(10);
  static constexpr auto kMaskWindow = std::chrono::seconds(60);

  // Set these before the first Event; the limiter takes them on first use.
  std::function<void(const Notification&)> Send;  // delivers a notification
  std::function<std::string()> Lang;              // the tray language; the OS language when absent
  std::function<policy::Messages()> Messages;     // the organization's messages; empty ones when absent
  std::function<SystemTime()> Now;                // the system clock when absent
  Timer After;                                    // runs an action once after a delay; a thread when absent
  NoticeRenderer Render;                          // the shared notice catalogue's texts

  Limiter();
  ~Limiter();
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Notifies an activity event, limited and merged.
  void Event(const events::Event& event);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ambertide::tray::notify
