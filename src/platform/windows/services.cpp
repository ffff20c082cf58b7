// The Windows service control manager: the service host's side (the control dispatcher, the status reports,
// stop and shutdown requests) and the installer's (create, configure, start, stop, query and delete a
// service). Errors 1060, 1062 and 1072 become the seam's fixed errors, which the installer acts on.
#include <windows.h>

#include <tlhelp32.h>

#include <mutex>

#include "platform/services.h"
#include "platform/windows/win_util.h"

namespace ambertide::platform {

namespace {

Error ServiceError(std::string_view what, DWORD code) {
  switch (code) {
    case ERROR_SERVICE_DOES_NOT_EXIST:
      return kErrServiceDoesNotExist;
    case ERROR_SERVICE_NOT_ACTIVE:
      return kErrServiceNotActive;
    case ERROR_SERVICE_MARKED_FOR_DELETE:
      return kErrServiceMarkedForDelete;
    default:
      return win::Win32Error(what, code);
  }
}

struct ScClose {
  void operator()(SC_HANDLE h) const { CloseServiceHandle(h); }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScClose>;

ServiceState StateOf(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return ServiceState::kStopped;
    case SERVICE_START_PENDING:
      return ServiceState::kStartPending;
    case SERVICE_STOP_PENDING:
      return ServiceState::kStopPending;
    default:  // running, paused and the pending states around a pause
      return ServiceState::kRunning;
  }
}

Status SetDescription(SC_HANDLE h, const std::string& text) {
  std::wstring desc = win::Wide(text);
  SERVICE_DESCRIPTIONW d{desc.data()};
  if (!ChangeServiceConfig2W(h, SERVICE_CONFIG_DESCRIPTION, &d)) return std::unexpected(win::LastError("service description"));
  return Ok();
}

class WinService : public Service {
 public:
  WinService(ScHandle h, std::string name) : h_(std::move(h)), name_(std::move(name)) {}

  // The binary path, display name, description and automatic start; SERVICE_NO_CHANGE keeps the rest.
  Status Update(const ServiceDefinition& def) override {
    std::wstring path = win::CommandLine(def.program, def.args);
    std::wstring display = win::Wide(def.display_name);
    if (!ChangeServiceConfigW(h_.get(), SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, path.c_str(),
                              nullptr, nullptr, nullptr, nullptr, nullptr, display.c_str())) {
      return std::unexpected(ServiceError("update service " + name_, GetLastError()));
    }
    return SetDescription(h_.get(), def.description);
  }

  Status SetRecovery(const ServiceDefinition& def) override {
    std::vector<SC_ACTION> actions(static_cast<size_t>(std::max(def.restart_count, 0)),
                                   SC_ACTION{SC_ACTION_RESTART, static_cast<DWORD>(def.restart_delay.count())});
    SERVICE_FAILURE_ACTIONSW fa{};
    fa.dwResetPeriod = static_cast<DWORD>(def.reset_period.count());
    fa.cActions = static_cast<DWORD>(actions.size());
    fa.lpsaActions = actions.data();
    if (!ChangeServiceConfig2W(h_.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) {
      return std::unexpected(ServiceError("service recovery of " + name_, GetLastError()));
    }
    // A stop with a non-zero exit code counts as a failure too.
    SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
    if (!ChangeServiceConfig2W(h_.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
      return std::unexpected(ServiceError("service recovery of " + name_, GetLastError()));
    }
    return Ok();
  }

  Result<ServiceStatus> Query() override {
    SERVICE_STATUS_PROCESS sp{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(h_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp), sizeof sp,
                              &needed)) {
      return std::unexpected(ServiceError("query service " + name_, GetLastError()));
    }
    return ServiceStatus{.state = StateOf(sp.dwCurrentState), .pid = static_cast<int64_t>(sp.dwProcessId)};
  }

  Status Start() override {
    if (!StartServiceW(h_.get(), 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
      return std::unexpected(ServiceError("start service " + name_, GetLastError()));
    }
    return Ok();
  }

  Status Stop() override {
    SERVICE_STATUS st{};
    if (!ControlService(h_.get(), SERVICE_CONTROL_STOP, &st)) {
      return std::unexpected(ServiceError("stop service " + name_, GetLastError()));
    }
    return Ok();
  }

  Status Delete() override {
    if (!DeleteService(h_.get())) return std::unexpected(ServiceError("delete service " + name_, GetLastError()));
    return Ok();
  }

 private:
  ScHandle h_;
  std::string name_;
};

class WinServiceManager : public ServiceManager {
 public:
  explicit WinServiceManager(ScHandle scm) : scm_(std::move(scm)) {}

  Result<std::unique_ptr<Service>> Open(std::string_view name) override {
    ScHandle h(OpenServiceW(scm_.get(), win::Wide(name).c_str(), SERVICE_ALL_ACCESS));
    if (!h) return std::unexpected(ServiceError("open service " + std::string(name), GetLastError()));
    return std::make_unique<WinService>(std::move(h), std::string(name));
  }

  // Automatic start, the system account, a process of its own; the description is set afterwards.
  Result<std::unique_ptr<Service>> Create(const ServiceDefinition& def) override {
    std::wstring path = win::CommandLine(def.program, def.args);
    ScHandle h(CreateServiceW(scm_.get(), win::Wide(def.name).c_str(), win::Wide(def.display_name).c_str(),
                              SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                              SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!h) return std::unexpected(ServiceError("create service " + def.name, GetLastError()));
    if (auto st = SetDescription(h.get(), def.description); !st) return std::unexpected(st.error());
    return std::make_unique<WinService>(std::move(h), def.name);
  }

 private:
  ScHandle scm_;
};

// ---------------------------------------------------------------------------------------------------------
// Running as a service. The dispatcher calls ServiceMain on a thread of its own; one service per process.

struct Running {
  std::wstring name;
  ServiceHandler* handler = nullptr;
  SERVICE_STATUS_HANDLE status = nullptr;
  std::mutex mu;  // status reports come from the service thread and the control handler
  SERVICE_STATUS last{};
  int exit_code = 0;
};
Running* g_running = nullptr;

class StatusSink : public ServiceStatusSink {
 public:
  void Report(const ServiceStatusReport& r) override {
    DWORD state = SERVICE_STOPPED;
    switch (r.state) {
      case ServiceState::kStopped:
        state = SERVICE_STOPPED;
        break;
      case ServiceState::kStartPending:
        state = SERVICE_START_PENDING;
        break;
      case ServiceState::kStopPending:
        state = SERVICE_STOP_PENDING;
        break;
      case ServiceState::kRunning:
        state = SERVICE_RUNNING;
        break;
    }
    std::lock_guard lock(g_running->mu);
    SERVICE_STATUS& s = g_running->last;
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = state;
    s.dwControlsAccepted = r.accepts_stop ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    s.dwWaitHint = static_cast<DWORD>(r.wait_hint.count());
    if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) ++s.dwCheckPoint;
    else s.dwCheckPoint = 0;
    SetServiceStatus(g_running->status, &s);
  }
};

DWORD WINAPI ControlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      g_running->handler->Control(ServiceControl::kStop);
      return NO_ERROR;
    case SERVICE_CONTROL_SHUTDOWN:
      g_running->handler->Control(ServiceControl::kShutdown);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: {
      g_running->handler->Control(ServiceControl::kInterrogate);
      std::lock_guard lock(g_running->mu);
      SetServiceStatus(g_running->status, &g_running->last);
      return NO_ERROR;
    }
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  g_running->status = RegisterServiceCtrlHandlerExW(g_running->name.c_str(), ControlHandler, nullptr);
  if (g_running->status == nullptr) return;
  StatusSink sink;
  int code = g_running->handler->Execute(sink);
  g_running->exit_code = code;
  std::lock_guard lock(g_running->mu);
  SERVICE_STATUS& s = g_running->last;
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = SERVICE_STOPPED;
  s.dwControlsAccepted = 0;
  s.dwCheckPoint = 0;
  s.dwWaitHint = 0;
  // A non-zero code is the service's own: the recovery actions count it as a failure.
  s.dwWin32ExitCode = code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  s.dwServiceSpecificExitCode = static_cast<DWORD>(code);
  SetServiceStatus(g_running->status, &s);
}

// The image path of a process, or empty.
std::wstring ImageOf(DWORD pid) {
  win::Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h.valid()) return {};
  wchar_t buf[MAX_PATH];
  DWORD n = MAX_PATH;
  if (!QueryFullProcessImageNameW(h.get(), 0, buf, &n)) return {};
  return std::wstring(buf, n);
}

DWORD ParentPid() {
  win::Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  DWORD self = GetCurrentProcessId();
  for (BOOL ok = Process32FirstW(snap.get(), &e); ok; ok = Process32NextW(snap.get(), &e)) {
    if (e.th32ProcessID == self) return e.th32ParentProcessID;
  }
  return 0;
}

}  // namespace

std::string_view OsName() { return "windows"; }

// The service control manager starts a service's process itself: its parent is services.exe of the system
// directory.
bool StartedByServiceManager() {
  DWORD parent = ParentPid();
  if (parent == 0) return false;
  std::wstring image = ImageOf(parent);
  wchar_t sys[MAX_PATH];
  UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  if (image.empty() || n == 0 || n >= MAX_PATH) return false;
  std::wstring want = std::wstring(sys, n) + L"\\services.exe";
  return CompareStringOrdinal(image.c_str(), -1, want.c_str(), -1, TRUE) == CSTR_EQUAL;
}

Result<int> RunService(std::string_view name, ServiceHandler& handler) {
  Running running;
  running.name = win::Wide(name);
  running.handler = &handler;
  g_running = &running;
  SERVICE_TABLE_ENTRYW table[] = {{running.name.data(), ServiceMain}, {nullptr, nullptr}};
  BOOL ok = StartServiceCtrlDispatcherW(table);
  DWORD err = ok ? ERROR_SUCCESS : GetLastError();
  g_running = nullptr;
  if (!ok) return std::unexpected(win::Win32Error("run as service " + std::string(name), err));
  return running.exit_code;
}

Result<std::unique_ptr<ServiceManager>> ConnectServiceManager() {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) return std::unexpected(win::LastError("open the service control manager"));
  return std::make_unique<WinServiceManager>(std::move(scm));
}

}  // namespace ambertide::platform
