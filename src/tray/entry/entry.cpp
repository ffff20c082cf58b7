#include "tray/entry/entry.h"

#include <array>
#include <cstdio>
#include <iostream>

#include "base/flags.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "localapi/protocol.h"
#include "localapi/records_json.h"
#include "notice/catalogue.h"
#include "platform/env.h"
#include "platform/host.h"
#include "platform/signals.h"
#include "tray/app/agent_caller.h"
#include "tray/entry/window_process.h"
#include "tray/i18n/i18n.h"
#include "tray/log/text_log.h"
#include "tray/menubar/menubar.h"
#include "tray/notify/notice_uri.h"
#include "tray/shell/desktop.h"
#include "tray/shell/factories.h"
#include "tray/shell/instance_lock.h"
#include "tray/shell/window_process.h"

namespace ambertide::tray::entry {
namespace {

using namespace std::chrono_literals;

constexpr std::array<Mode, 6> kModes{{
    {"popover", 400, 660, "Ambertide"},
    {"details", 760, 560, "Ambertide details"},
    {"report", 500, 760, "Report an issue"},
    {"signin", 440, 460, "Set up Ambertide"},
    {"notice", 440, 560, "What happened"},
    {"warn", 440, 520, "Confirm before sending"},
}};

int TestNotification(const log::TextLog& log) {
  auto sender = shell::NewNotifier(nullptr);
  if (!sender) {
    log.Error("notification", {{"error", sender.error()}});
    return kExitFailure;
  }
  std::string lang = i18n::OS();
  notify::Notification n{
      .Title = i18n::T(lang, "Notifications are on"),
      .Body = i18n::T(lang, "Ambertide will tell you here when it masks or blocks something in an AI app."),
  };
  if (auto sent = (*sender)->Send(n); !sent) {
    log.Error("notification", {{"error", sent.error()}});
    return kExitFailure;
  }
  return kExitOk;
}

int PrintStatus(const std::string& pipe) {
  app::App a;
  a.Call = app::AgentCaller(pipe);
  a.Loc = shell::LocalZone();
  Ctx ctx = Ctx::WithTimeout(Ctx::Background(), 30s);
  app::Reply status = a.Handle(ctx, "status", "");
  app::Reply activity = a.Handle(ctx, "activity", "");
  std::string out = StatusJSON(activity, status.View.value_or(view::View{}));
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return kExitOk;
}

int MenuProcess(const std::string& pipe, const std::filesystem::path& self, const log::TextLog& log) {
  shell::Locked locked = shell::LockNamed("tray");
  if (locked.outcome == shell::LockOutcome::kTaken) return kExitOk;
  if (locked.outcome == shell::LockOutcome::kNoLock) log.Warn("lock", {{"error", locked.error}});

  // Signals end the icon loop like the quit item; blocked here so that every thread inherits the mask.
  Ctx interrupted = Ctx::WithCancel(Ctx::Background());
  auto watch = platform::CancelOnInterrupt(interrupted);

  auto icon = shell::NewTrayIcon();
  if (!icon) {
    log.Error("tray_icon", {{"error", icon.error()}});
    return kExitFailure;
  }
  shell::TrayIcon* tray = icon->get();
  auto quit_on_signal = interrupted.OnCancel([tray] { tray->Quit(); });

  menubar::Options o;
  o.Call = app::AgentCaller(pipe);
  o.Icon = tray;
  o.Log = log;
  o.Loc = shell::LocalZone();
  o.OpenPage = [](std::string_view url) { return shell::OpenWebPage(url); };
  o.Start = [self](const std::vector<std::string>& args, bool stdin_pipe) {
    return shell::StartProcess(self, args, stdin_pipe);
  };
  o.NewSender = [self, log]() -> Result<std::unique_ptr<shell::Notifier>> {
    return shell::NewNotifier([self, log](int64_t event) {
      auto started = shell::StartDetached(self, {"-window", "notice", "-event", notify::NoticeURI(event)});
      if (!started) log.Error("window", {{"kind", "notice"}, {"error", started.error()}});
    });
  };
  auto bar = std::make_shared<menubar::Menubar>(std::move(o));
  (*icon)->Run([bar] { bar->ready(); }, [bar] { bar->closeWindows(); });
  // The window processes are gone; the pollers' threads need not be waited for.
  std::fflush(nullptr);
  std::_Exit(kExitOk);
}

}  // namespace

Parsed ParseFlags(const std::vector<std::string>& args, std::ostream& err) {
  Parsed p;
  FlagSet fs("ambertide-tray");
  fs.SetOutput(&err);
  fs.String("window", &p.flags.window, "", "open a window: popover, details, report, signin, notice or warn");
  fs.String("event", &p.flags.event, "",
            "the notice or warn window's event (its number or notification URI)");
  fs.Bool(
      "hidden", &p.flags.hidden, false,
      "with -window popover: start hidden and show on \"show\" from standard input (the icon pre-starts it)");
  fs.Bool("version", &p.flags.version, false, "print the version and exit");
  fs.Bool("status", &p.flags.status, false, "print the protection status as JSON and exit");
  fs.Bool("test-notification", &p.flags.test_notification, false, "show a test notification and exit");
  if (auto parsed = fs.Parse(args); !parsed) {
    p.exit_code = Is(parsed.error(), kErrHelp) ? kExitOk : kExitUsage;
  }
  return p;
}

std::optional<Mode> FindMode(std::string_view name) {
  for (const auto& m : kModes) {
    if (m.name == name) return m;
  }
  return std::nullopt;
}

std::string WindowLockName(std::string_view mode, bool hidden) {
  return hidden ? std::string("window-popover-hidden") : "window-" + std::string(mode);
}

std::string WindowTitle(const Mode& mode, std::string_view lang) {
  if (mode.name == "popover") return "Ambertide";
  return i18n::T(lang, mode.title);
}

std::string StatusJSON(const app::Reply& activity, const view::View& status) {
  json::Writer w(json::WriteOptions{.indent = 2});
  w.BeginObject();
  auto parsed = json::Parse(app::EncodeReply(activity));
  w.Key("activity");
  if (parsed) {
    w.Value(*parsed);
  } else {
    w.BeginObject().EndObject();
  }
  w.Key("status");
  view::WriteView(w, status);
  w.EndObject();
  return w.Take() + "\n";
}

int Main(const std::vector<std::string>& args, const TestKnobs& knobs) {
  Parsed parsed = ParseFlags(args, std::cerr);
  if (parsed.exit_code) return *parsed.exit_code;
  const Flags& f = parsed.flags;
  if (f.version) {
    std::cout << kTrayVersion << "\n" << std::flush;
    return kExitOk;
  }
  log::TextLog log;
  if (auto s = notice::Init(); !s) {
    log.Error("notice", {{"error", s.error()}});
    return kExitFailure;
  }
  if (f.test_notification) return TestNotification(log);
  std::string pipe = knobs.pipe.empty() ? localapi::PipeName() : knobs.pipe;
  auto self = platform::ExecutablePath();
  if (!self) {
    log.Error("executable", {{"error", self.error()}});
    return kExitFailure;
  }
  if (f.status) return PrintStatus(pipe);
  if (f.window.empty()) return MenuProcess(pipe, *self, log);
  int code = WindowProcess(f, pipe, *self, knobs, log);
  // Page calls still running on their own threads are left behind rather than raced by static destructors.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace ambertide::tray::entry
