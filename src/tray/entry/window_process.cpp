#include "tray/entry/window_process.h"

#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>
#include <utility>

#include "localapi/records_json.h"
#include "platform/signals.h"
#include "tray/app/agent_caller.h"
#include "tray/i18n/i18n.h"
#include "tray/notify/notice_uri.h"
#include "tray/shell/desktop.h"
#include "tray/shell/instance_lock.h"
#include "tray/shell/window_process.h"

namespace ambertide::tray::entry {
namespace {

using namespace std::chrono_literals;

// The language of a window: the agent's policy language when it is a tray language, else the system's.
std::string WindowLanguage(const app::Caller& call) {
  auto got = call(Ctx::WithTimeout(Ctx::Background(), 2s), {.op = "status"});
  localapi::Status st;
  if (got && localapi::DecodeStatus(*got, &st) && i18n::IsTrayLanguage(st.language)) return st.language;
  return i18n::OS();
}

// Reads standard input into the hidden popover's commands until its end, which closes them. On a thread of
// its own: the read blocks, and nothing else waits for it.
void ReadCommands(std::shared_ptr<window::CommandQueue> commands) {
  std::thread([commands = std::move(commands)] {
    CommandLines lines;
    auto emit = [&](std::string line) { commands->Push(std::move(line)); };
    for (int c = std::getc(stdin); c != EOF; c = std::getc(stdin)) {
      char ch = static_cast<char>(c);
      lines.Feed(std::string_view(&ch, 1), emit);
    }
    lines.Finish(emit);
    commands->Close();
  }).detach();
}

}  // namespace

AppOperations::AppOperations() {
  // The App lives inside this adapter, so its Close never outlives it.
  app_.Close = [this] { Close(); };
}

std::string AppOperations::Handle(std::chrono::steady_clock::time_point deadline, std::string_view op,
                                  std::string_view arg) {
  Ctx ctx = Ctx::WithDeadline(Ctx::Background(), deadline);
  app::Reply reply = app_.Handle(ctx, op, arg);
  ctx.Cancel();  // releases the deadline's watch at once
  return app::EncodeReply(reply);
}

void AppOperations::SetClose(std::function<void()> close) {
  bool now = false;
  {
    std::lock_guard lock(mu_);
    close_ = close;
    now = closing_ && close_;
  }
  if (now) close();
}

void AppOperations::Close() {
  std::function<void()> close;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    close = close_;
  }
  if (close) close();
}

int WindowProcess(const Flags& f, const std::string& pipe, const std::filesystem::path& self,
                  const TestKnobs& knobs, const log::TextLog& log) {
  auto mode = FindMode(f.window);
  if (!mode) {
    std::cerr << "-window must be popover, details, report, signin, notice or warn\n";
    return kExitUsage;
  }
  if (f.hidden && mode->name != "popover") {
    std::cerr << "-hidden is only for -window popover\n";
    return kExitUsage;
  }
  shell::Locked locked = shell::LockNamed(WindowLockName(mode->name, f.hidden));
  if (locked.outcome == shell::LockOutcome::kTaken) return kExitOk;
  if (locked.outcome == shell::LockOutcome::kNoLock) log.Warn("lock", {{"error", locked.error}});

  // A termination request closes the window as the page's close does, so that the web engine ends with it.
  // The signals are blocked here, before any thread starts, so that every thread inherits the mask.
  Ctx interrupted = Ctx::WithCancel(Ctx::Background());
  auto watch = platform::CancelOnInterrupt(interrupted);
  auto ops = std::make_shared<AppOperations>();
  auto close_on_signal = interrupted.OnCancel([ops] { ops->Close(); });

  app::App& a = ops->App();
  a.Call = app::AgentCaller(pipe);
  a.Loc = shell::LocalZone();
  a.Downloads = shell::DownloadsDir();
  a.Open = [self](std::string_view m) { return shell::StartDetached(self, {"-window", std::string(m)}); };
  a.OpenPage = [](std::string_view url) { return shell::OpenWebPage(url); };

  window::Spec spec;
  spec.View = std::string(mode->name);
  spec.Lang = knobs.lang.empty() ? WindowLanguage(a.Call) : knobs.lang;
  spec.Title = WindowTitle(*mode, spec.Lang);
  spec.Width = mode->width;
  spec.Height = mode->height;
  spec.App = ops;
  spec.Event = notify::ParseNotice(f.event).value_or(0);
  spec.Hidden = f.hidden;
  if (f.hidden) {
    spec.Commands = std::make_shared<window::CommandQueue>();
    ReadCommands(spec.Commands);
  }

  window::Env env = window::Env::Default();
  env.log = [log](std::string_view line) { log.Info(line); };
  env.extra_args = knobs.engine_args;
  if (auto opened = window::Open(spec, env); !opened) {
    log.Error("window", {{"error", opened.error()}, {"mode", spec.View}, {"event", spec.Event}});
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace ambertide::tray::entry
