// A stand-in for the tray's App that answers the page's operations straight from the agent over the local
// API: status, activity, the simple actions, pause, trust, report, feedback and the notice. The tray
// program's App (with its full messages, diagnostics export and sign-in) replaces it; until then it lets a
// window process run against a live agent for tests and previews.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "tray/window/window.h"

namespace ambertide::tray::window {

class AgentOperations final : public Operations {
 public:
  // pipe: the agent's local API name; open starts another window of a mode (may be empty).
  AgentOperations(std::string pipe, std::function<Status(std::string_view mode)> open);

  std::string Handle(std::chrono::steady_clock::time_point deadline, std::string_view op,
                     std::string_view arg) override;
  void SetClose(std::function<void()> close) override;

 private:
  std::string Lang();

  std::string pipe_;
  std::function<Status(std::string_view)> open_;
  std::mutex mu_;
  std::function<void()> close_;
  std::string lang_;
};

}  // namespace ambertide::tray::window
