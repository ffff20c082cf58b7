#include "tray/menubar/menubar.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "localapi/records_json.h"
#include "tray/i18n/i18n.h"
#include "tray/menu/menu.h"
#include "tray/notify/catalogue_renderer.h"
#include "tray/notify/limiter.h"

namespace ambertide::tray::menubar {

using namespace std::chrono_literals;

namespace {
constexpr auto kStatusDeadline = 5s;
constexpr auto kEventsDeadline = 5s;
constexpr auto kActionDeadline = 30s;
constexpr auto kWarnMaxAge = std::chrono::minutes(10);
constexpr int kMaxSpareFailures = 2;
constexpr size_t kMaxWarnQueue = 100;
constexpr std::string_view kPopover = "popover";
}  // namespace

struct Menubar::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(Options o) : opts(std::move(o)), stop(Ctx::WithCancel(Ctx::Background())) {
    if (!opts.Render.LanguageFor) opts.Render = notify::CatalogueRenderer();
    if (opts.OSLang.empty()) opts.OSLang = i18n::OS();
  }

  Options opts;
  Ctx stop;

  // Tasks: each runs on a thread of its own and is joined by Stop.
  std::mutex tasks_mu;
  std::vector<std::thread> tasks;
  bool stopped = false;

  // Menu clicks and left clicks are served by one task, never on the icon's thread.
  std::mutex clicks_mu;
  std::condition_variable clicks_cv;
  std::deque<std::function<void()>> clicks;

  mutable std::mutex mu;  // guards everything below
  std::map<std::string, std::shared_ptr<shell::WindowProcess>, std::less<>> windows;
  std::string lastIcon;
  std::shared_ptr<shell::WindowProcess> spare;
  int spareFailures = 0;
  std::optional<view::View> lastView;
  std::shared_ptr<shell::Notifier> sender;
  std::shared_ptr<notify::Limiter> limiter;
  std::string lang;
  std::string helpURL;
  policy::Messages messages;
  bool promptedSignIn = false;
  std::string warnOpen;
  std::deque<events::Event> warnQueue;
  std::shared_ptr<shell::WindowProcess> warnProc;  // the warning window now open
  bool closed = false;
  std::atomic<bool> clipAlerts{false};

  SystemTime now() const { return opts.Now ? opts.Now() : std::chrono::system_clock::now(); }
  view::Zone zone() const { return opts.Loc ? opts.Loc : view::UTC(); }

  bool spawn(std::function<void()> fn) {
    std::lock_guard lock(tasks_mu);
    if (stopped) return false;
    tasks.emplace_back(std::move(fn));
    return true;
  }

  // Runs fn after d unless the Menubar stops first.
  void after(std::chrono::milliseconds d, std::function<void()> fn) {
    auto self = shared_from_this();
    spawn([self, d, fn = std::move(fn)] {
      if (!self->stop.WaitFor(d)) fn();
    });
  }

  Result<boost::json::value> call(Ctx::Clock::duration deadline, localapi::Request req) {
    if (!opts.Call) return Fail("agent: no caller");
    return opts.Call(Ctx::WithTimeout(stop, deadline), req);
  }

  // ---- status ----

  void refresh() {
    auto got = call(kStatusDeadline, {.op = "status"});
    localapi::Status st;
    std::optional<Error> err;
    if (!got) {
      err = got.error();
    } else if (auto decoded = localapi::DecodeStatus(*got, &st); !decoded) {
      err = decoded.error();
    }
    clipAlerts = !err && st.clipboard_alerts;
    if (!err && st.end_user_messages) {
      std::lock_guard lock(mu);
      messages = *st.end_user_messages;
    }
    view::View v = view::Derive(err ? nullptr : &st, err ? &*err : nullptr, now(), zone(), opts.OSLang);
    apply(v);
  }

  void apply(const view::View& v) {
    std::optional<view::View> previous;
    bool prompt = false;
    {
      std::lock_guard lock(mu);
      previous = std::move(lastView);
      lastView = v;
      lastIcon = v.Icon;
      lang = v.Lang;
      helpURL = v.HelpURL;
      if (v.CanSignIn && !promptedSignIn) {
        promptedSignIn = true;
        prompt = true;
      }
    }
    if (previous) {
      if (auto n = notify::ForStateChange(&*previous, &v)) send(*n);
    }
    // The icon draws only a changed state; unchanged titles are not announced again.
    if (opts.Icon != nullptr) opts.Icon->Update(menu::Build(&v, opts.OSLang));
    if (prompt) show("signin");
  }

  void poll() {
    while (!stop.Done()) {
      refresh();
      if (stop.WaitFor(opts.StatusEvery)) return;
    }
  }

  // ---- events ----

  void pollEvents() {
    std::optional<int64_t> last;
    while (!stop.Done()) {
      localapi::Request req{.op = "events"};
      req.after = last;
      auto got = call(kEventsDeadline, req);
      localapi::EventsOut out;
      if (!got || !localapi::DecodeEventsOut(*got, &out)) {
        last.reset();
      } else {
        if (last) {
          for (const auto& e : out.events) handleEvent(e);
        }
        last = out.seq;
      }
      if (stop.WaitFor(opts.EventsEvery)) return;
    }
  }

  void handleEvent(const events::Event& e) {
    auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(now() - e.occurred_at).count();
    opts.Log.Info("event", {{"app", notify::DisplayText(e.app, notify::kMaxAppChars)},
                            {"kind", notify::DisplayText(e.kind, notify::kMaxLabelChars)},
                            {"delay_ms", static_cast<int64_t>(delay)}});
    if (e.kind == "warn") {
      askWarn(e);
      return;
    }
    std::shared_ptr<notify::Limiter> l;
    {
      std::lock_guard lock(mu);
      l = limiter;
    }
    if (l) l->Event(e);
  }

  // ---- warnings ----

  void askWarn(const events::Event& e) {
    {
      std::lock_guard lock(mu);
      if (e.warn_id == warnOpen) return;
      for (const auto& q : warnQueue) {
        if (q.warn_id == e.warn_id) return;
      }
      if (!warnOpen.empty()) {
        if (warnQueue.size() < kMaxWarnQueue) warnQueue.push_back(e);
        return;
      }
      warnOpen = e.warn_id;
    }
    openWarn(e);
  }

  void openWarn(const events::Event& e) {
    auto started = start("warn", false, {"-event", std::to_string(e.seq)});
    if (!started) {
      opts.Log.Error("window", {{"kind", "warn"}, {"error", started.error()}});
      policy::Messages msgs;
      std::string l;
      {
        std::lock_guard lock(mu);
        msgs = messages;
        l = lang.empty() ? opts.OSLang : lang;
      }
      send(notify::ForEvent(l, e, msgs, opts.Render));
      nextWarn();
      return;
    }
    std::shared_ptr<shell::WindowProcess> p = std::move(*started);
    {
      std::lock_guard lock(mu);
      warnProc = p;
    }
    auto self = shared_from_this();
    if (!spawn([self, p] {
          p->Wait();
          self->nextWarn();
        })) {
      p->Kill();
    }
  }

  void nextWarn() {
    std::optional<events::Event> next;
    {
      std::lock_guard lock(mu);
      warnOpen.clear();
      warnProc.reset();
      if (closed) return;
      SystemTime t = now();
      while (!warnQueue.empty()) {
        events::Event e = std::move(warnQueue.front());
        warnQueue.pop_front();
        if (t - e.occurred_at > kWarnMaxAge) continue;
        warnOpen = e.warn_id;
        next = std::move(e);
        break;
      }
    }
    if (next) openWarn(*next);
  }

  // ---- windows ----

  Result<std::unique_ptr<shell::WindowProcess>> start(std::string_view mode, bool hidden,
                                                      std::vector<std::string> extra = {}) {
    if (!opts.Start) return Fail("window: no executable");
    std::vector<std::string> args{"-window", std::string(mode)};
    if (hidden) args.push_back("-hidden");
    args.insert(args.end(), extra.begin(), extra.end());
    return opts.Start(args, hidden);
  }

  void show(std::string_view mode) {
    std::lock_guard lock(mu);
    if (closed || windows.contains(mode)) return;
    auto started = start(mode, false);
    if (!started) {
      opts.Log.Error("window", {{"kind", std::string(mode)}, {"error", started.error()}});
      return;
    }
    std::shared_ptr<shell::WindowProcess> p = std::move(*started);
    windows[std::string(mode)] = p;
    watchLater(std::string(mode), p);
  }

  void toggle(std::string_view mode) {
    std::shared_ptr<shell::WindowProcess> to_kill;
    {
      std::lock_guard lock(mu);
      auto it = windows.find(mode);
      if (it != windows.end()) {
        to_kill = it->second;
      } else if (mode == kPopover && spare) {
        std::shared_ptr<shell::WindowProcess> s = std::move(spare);
        spare.reset();
        // On Windows the spare is allowed to take the foreground here; Linux desktops need nothing.
        if (s->Write("show\n")) {
          windows[std::string(mode)] = s;
          return;
        }
        s->Kill();
      }
    }
    if (to_kill) {
      to_kill->Kill();
      return;
    }
    show(mode);
  }

  // Starts watch(mode, p) as a task (mu may be held).
  void watchLater(std::string mode, std::shared_ptr<shell::WindowProcess> p) {
    auto self = shared_from_this();
    if (!spawn([self, mode, p] { self->watch(mode, p); })) p->Kill();
  }

  void watch(const std::string& mode, const std::shared_ptr<shell::WindowProcess>& p) {
    p->Wait();
    bool lost_spare = false, untracked = false;
    {
      std::lock_guard lock(mu);
      if (spare == p) {
        spare.reset();
        ++spareFailures;
        lost_spare = true;
      }
      auto it = windows.find(mode);
      if (it != windows.end() && it->second == p) {
        windows.erase(it);
        untracked = true;
      }
    }
    if (lost_spare) opts.Log.Warn("popover_prestart", {{"error", "exited before it was shown"}});
    if (untracked) refresh();  // afterClose: the icon and menu catch up with what the window changed
    if (mode == kPopover && (lost_spare || untracked)) {
      auto self = shared_from_this();
      after(opts.SpareWait, [self] { self->prestart(); });
    }
  }

  void prestart() {
    if (!opts.PrestartOn) return;
    std::lock_guard lock(mu);
    if (closed || spare || windows.contains(kPopover) || spareFailures > kMaxSpareFailures) return;
    auto started = start(kPopover, true);
    if (!started) {
      ++spareFailures;
      opts.Log.Warn("popover_prestart", {{"error", started.error()}});
      return;
    }
    spare = std::move(*started);
    watchLater(std::string(kPopover), spare);
  }

  void closeWindows() {
    std::vector<std::shared_ptr<shell::WindowProcess>> all;
    {
      std::lock_guard lock(mu);
      for (auto& [mode, p] : windows) all.push_back(p);
      if (spare) all.push_back(spare);
      spare.reset();
      spareFailures = kMaxSpareFailures + 1;
      closed = true;
    }
    for (auto& p : all) p->Kill();
  }

  // ---- notifications ----

  void send(const notify::Notification& n) {
    std::shared_ptr<shell::Notifier> s;
    {
      std::lock_guard lock(mu);
      s = sender;
    }
    if (!s) return;
    if (auto sent = s->Send(n); !sent) opts.Log.Warn("notification", {{"error", sent.error()}});
  }

  std::string language() const {
    std::lock_guard lock(mu);
    return lang.empty() ? opts.OSLang : lang;
  }
  policy::Messages endUserMessages() const {
    std::lock_guard lock(mu);
    return messages;
  }

  // ---- menu ----

  void act(std::string_view op) {
    auto got = call(kActionDeadline, {.op = std::string(op)});
    if (!got) opts.Log.Info("action", {{"op", std::string(op)}, {"error", got.error()}});
    refresh();
  }

  void openHelp() {
    std::string url;
    {
      std::lock_guard lock(mu);
      url = helpURL;
    }
    if (url.empty() || !opts.OpenPage) return;
    if (auto opened = opts.OpenPage(url); !opened) opts.Log.Warn("help", {{"error", opened.error()}});
  }

  void click(std::string_view id) {
    switch (menu::ActionOf(id)) {
      case menu::Action::kShowSignIn:
        show("signin");
        break;
      case menu::Action::kTogglePopover:
        toggle(kPopover);
        break;
      case menu::Action::kShowDetails:
        show("details");
        break;
      case menu::Action::kOpenHelp:
        openHelp();
        break;
      case menu::Action::kShowReport:
        show("report");
        break;
      case menu::Action::kSyncPolicy:
        act("sync_policy");
        break;
      case menu::Action::kCheckUpdate:
        act("check_update");
        break;
      case menu::Action::kQuit:
        if (opts.Icon != nullptr) opts.Icon->Quit();
        break;
      case menu::Action::kNone:
        break;
    }
  }

  void queueClick(std::function<void()> fn) {
    std::lock_guard lock(clicks_mu);
    if (clicks.size() < 64) clicks.push_back(std::move(fn));
    clicks_cv.notify_one();
  }

  void serveClicks() {
    auto reg = stop.OnCancel([this] {
      std::lock_guard lock(clicks_mu);
      clicks_cv.notify_all();
    });
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(clicks_mu);
        clicks_cv.wait(lock, [this] { return !clicks.empty() || stop.Done(); });
        if (stop.Done()) return;
        fn = std::move(clicks.front());
        clicks.pop_front();
      }
      fn();
    }
  }

  void ready() {
    if (opts.Icon != nullptr) {
      opts.Icon->Update(menu::Build(nullptr, opts.OSLang));
      std::weak_ptr<Impl> weak = shared_from_this();
      opts.Icon->OnLeftClick([weak] {
        if (auto self = weak.lock()) self->queueClick([self] { self->toggle(kPopover); });
      });
      opts.Icon->OnMenuClick([weak](std::string_view id) {
        if (auto self = weak.lock()) self->queueClick([self, id = std::string(id)] { self->click(id); });
      });
    }
    auto self = shared_from_this();
    spawn([self] { self->serveClicks(); });

    if (opts.NewSender) {
      auto created = opts.NewSender();
      if (!created) {
        opts.Log.Warn("notifications_unavailable", {{"error", created.error()}});
      } else {
        auto l = std::make_shared<notify::Limiter>();
        std::weak_ptr<Impl> weak = self;
        l->Send = [weak](const notify::Notification& n) {
          if (auto s = weak.lock()) s->send(n);
        };
        l->Lang = [weak] {
          auto s = weak.lock();
          return s ? s->language() : std::string("en");
        };
        l->Messages = [weak] {
          auto s = weak.lock();
          return s ? s->endUserMessages() : policy::Messages{};
        };
        l->Now = opts.Now;
        l->Render = opts.Render;
        std::lock_guard lock(mu);
        sender = std::move(*created);
        limiter = std::move(l);
      }
    }
    spawn([self] { self->pollEvents(); });
    spawn([self] { self->poll(); });
    after(opts.SpareWait, [self] { self->prestart(); });
  }

  void Stop() {
    stop.Cancel();
    // A warning window outlives the menu on its own; here its waiter must end, so the window goes too.
    std::shared_ptr<shell::WindowProcess> warn;
    {
      std::lock_guard lock(mu);
      warn = warnProc;
    }
    if (warn) warn->Kill();
    std::vector<std::thread> all;
    for (;;) {
      {
        std::lock_guard lock(tasks_mu);
        stopped = true;
        all.swap(tasks);
      }
      if (all.empty()) break;
      for (auto& t : all) {
        if (t.get_id() == std::this_thread::get_id()) {
          t.detach();
        } else if (t.joinable()) {
          t.join();
        }
      }
      all.clear();
    }
  }
};

Menubar::Menubar(Options opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}
Menubar::~Menubar() {
  impl_->closeWindows();
  impl_->Stop();
  // The limiter's timers may still hold it; its Send reaches this Menubar only through a weak pointer.
}
void Menubar::ready() { impl_->ready(); }
void Menubar::closeWindows() { impl_->closeWindows(); }
void Menubar::Stop() { impl_->Stop(); }
void Menubar::refresh() { impl_->refresh(); }
void Menubar::toggle(std::string_view mode) { impl_->toggle(mode); }
void Menubar::show(std::string_view mode) { impl_->show(mode); }
void Menubar::askWarn(const events::Event& event) { impl_->askWarn(event); }
std::optional<view::View> Menubar::lastView() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lastView;
}

}  // namespace ambertide::tray::menubar
