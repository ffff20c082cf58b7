// A service for the tests of the service seam under Wine: "service_standin.exe service NAME FILE" runs as
// the service NAME through the platform's service host side, reports itself running, and writes to FILE
// whether it saw itself started by the service manager and which control ended it; it ends with exit code
// 3 once stopped.
#include <windows.h>

#include <fstream>

#include "platform/services.h"
#include "platform/windows/win_util.h"

namespace {

using namespace ambertide::platform;

class Handler : public ServiceHandler {
 public:
  explicit Handler(std::filesystem::path file) : file_(std::move(file)), stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  int Execute(ServiceStatusSink& status) override {
    std::ofstream(file_, std::ios::binary) << "started_by_service_manager=" << StartedByServiceManager() << "\n";
    status.Report({.state = ServiceState::kRunning, .accepts_stop = true});
    WaitForSingleObject(stop_.get(), INFINITE);
    status.Report({.state = ServiceState::kStopPending, .wait_hint = std::chrono::milliseconds(1000)});
    std::ofstream(file_, std::ios::binary | std::ios::app) << "control=" << control_ << "\n";
    return 3;
  }

  void Control(ServiceControl request) override {
    if (request != ServiceControl::kStop && request != ServiceControl::kShutdown) return;
    control_ = request == ServiceControl::kStop ? "stop" : "shutdown";
    SetEvent(stop_.get());
  }

 private:
  std::filesystem::path file_;
  win::Handle stop_;
  const char* control_ = "";
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4 || std::wstring(argv[1]) != L"service") return 2;
  Handler handler{std::filesystem::path(argv[3])};
  auto code = RunService(win::Narrow(argv[2]), handler);
  if (!code) {
    std::ofstream(std::filesystem::path(argv[3]), std::ios::binary | std::ios::app) << code.error().text() << "\n";
    return 1;
  }
  return *code;
}
