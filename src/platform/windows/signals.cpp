// Console control events (Ctrl+C, Ctrl+Break, closing the console, log-off, shutdown) cancel the context,
// as SIGINT and SIGTERM do on Linux.
#include "platform/signals.h"

#include <mutex>
#include <vector>

#include "platform/windows/win_util.h"

namespace ambertide::platform {

namespace {

std::mutex watch_mu;
class ConsoleWatch;
std::vector<ConsoleWatch*>* watched = nullptr;  // guarded by watch_mu; the live watches

class ConsoleWatch : public SignalWatch {
 public:
  explicit ConsoleWatch(const Ctx& ctx);
  ~ConsoleWatch() override;
  void Fire() { ctx_.Cancel(); }

 private:
  Ctx ctx_;
};

BOOL WINAPI OnConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::lock_guard lock(watch_mu);
      if (watched == nullptr || watched->empty()) return FALSE;
      for (auto* w : *watched) w->Fire();
      return TRUE;
    }
    default:
      return FALSE;
  }
}

ConsoleWatch::ConsoleWatch(const Ctx& ctx) : ctx_(ctx) {
  std::lock_guard lock(watch_mu);
  if (watched == nullptr) watched = new std::vector<ConsoleWatch*>();
  if (watched->empty()) SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  watched->push_back(this);
}

ConsoleWatch::~ConsoleWatch() {
  std::lock_guard lock(watch_mu);
  std::erase(*watched, this);
  if (watched->empty()) SetConsoleCtrlHandler(OnConsoleControl, FALSE);
}

}  // namespace

std::unique_ptr<SignalWatch> CancelOnInterrupt(const Ctx& ctx) { return std::make_unique<ConsoleWatch>(ctx); }

}  // namespace ambertide::platform
