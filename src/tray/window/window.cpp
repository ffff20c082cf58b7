#include "tray/window/window.h"

#include <atomic>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tray/icon/icon.h"
#include "tray/ui/ui.h"

namespace ambertide::tray::window {

using webhost::Host;
using webhost::Rect;

void CommandQueue::Push(std::string line) {
  std::unique_lock lock(mu_);
  // Unbuffered: the writer waits until the window has taken the previous command, so that input that
  // comes faster than the window reads it piles up in the pipe, not here.
  cv_.wait(lock, [&] { return lines_.empty() || closed_; });
  if (closed_) return;
  lines_.push_back(std::move(line));
  cv_.notify_all();
}

void CommandQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::optional<std::string> CommandQueue::Pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !lines_.empty() || closed_; });
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  cv_.notify_all();
  return line;
}

double ScaleOfDpi(int dpi) { return dpi > 0 ? dpi / 96.0 : 1.0; }

int Scaled(int v, double scale) { return static_cast<int>(v * scale); }

int IconSize(int size, double scale) { return static_cast<int>(std::lround(size * scale)); }

Rect NearNotificationArea(const Rect& work, const Rect& window) {
  Rect out = window;
  out.x = work.x + work.width - 12 - window.width;
  out.y = work.y + work.height - 12 - window.height;
  return out;
}

std::filesystem::path DataFolder(const std::function<std::optional<std::string>(std::string_view)>& getenv,
                                 const std::filesystem::path& temp) {
  std::optional<std::string> local = getenv ? getenv("LOCALAPPDATA") : std::nullopt;
  std::filesystem::path base = local && !local->empty() ? std::filesystem::path(*local) : temp;
  return base / "Ambertide" / "WebView2";
}

std::chrono::steady_clock::duration DeadlineOf(std::string_view op) {
  if (op == "sign_in") return std::chrono::minutes(10);
  return std::chrono::seconds(30);
}

std::string ResolveCall(int64_t id, std::string_view reply_json) {
  return "window.__atResolve(" + std::to_string(id) + "," + ui::ScriptSafe(reply_json) + ")";
}

std::string_view DebugScript() {
  return "window.addEventListener('error', function (e) {\n"
         "  if (window.atLog) window.atLog(String(e.message) + ' @' + e.lineno);\n"
         "});";
}

namespace {

// A line of the tray's key=value log on standard error.
void StderrLog(std::string_view line) {
  std::string out = "level=INFO msg=\"";
  for (char c : line) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  out += "\"\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

double ScaleFromEnvironment() {
  for (const char* name : {"GDK_SCALE", "QT_SCALE_FACTOR"}) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') continue;
    char* end = nullptr;
    double d = std::strtod(v, &end);
    if (end != v && *end == '\0' && d >= 1 && d <= 4) return d;
  }
  return 1;
}

// The calls still running when the window closes finish on their own; their answers go nowhere.
struct Calls {
  std::mutex mu;
  bool closed = false;
};

void Log(const Env& env, std::string_view line) {
  if (env.log) env.log(line);
}

void SetIcons(Host& host, double scale) {
  auto small = icon::BrandPNG(IconSize(16, scale), 0);
  auto big = icon::BrandPNG(IconSize(32, scale), 0);
  if (small && big) host.SetIcons(*small, *big);
}

// Runs the page in the host until the window ends.
void RunPage(const std::shared_ptr<Host>& host, std::function<void(Host&)> show, const Spec& spec,
             const Env& env) {
  auto calls = std::make_shared<Calls>();
  // What the host keeps (bound functions, queued functions) and what outlives the window (the App's close,
  // running calls, the command reader) hold the host weakly, so that nothing keeps it in a cycle.
  std::weak_ptr<Host> weak = host;
  auto dispatch = [weak](std::function<void(Host&)> fn) {
    if (auto h = weak.lock()) {
      Host* raw = h.get();  // queued functions run only while the host runs them
      h->Dispatch([raw, fn = std::move(fn)] { fn(*raw); });
    }
  };
  spec.App->SetClose([dispatch] { dispatch([](Host& h) { h.Terminate(); }); });
  std::optional<std::string> dbg = env.getenv ? env.getenv("AMBERTIDE_TRAY_DEBUG") : std::nullopt;
  bool debug = dbg && !dbg->empty();
  host->Init(ui::Init(spec.View, spec.Lang, spec.Event, spec.Hidden));

  if (spec.Hidden && spec.Commands) {
    std::thread([dispatch, show = std::move(show), commands = spec.Commands] {
      while (auto cmd = commands->Pop()) {
        if (*cmd != "show") continue;
        dispatch([show](Host& h) {
          if (show) show(h);
          h.Eval("window.__atShown && window.__atShown()");
        });
      }
      dispatch([](Host& h) { h.Terminate(); });
    }).detach();
  }

  auto log = env.log;
  if (debug) {
    host->Init(DebugScript());
    (void)host->Bind(
        "atLog", webhost::Function{1, false, [log](const boost::json::array& a) -> webhost::FunctionResult {
                                     if (!a[0].is_string()) return Fail("atLog: text is not a string");
                                     if (log) log("page: " + std::string(a[0].get_string()));
                                     return std::optional<std::string>();
                                   }});
  }

  auto app = spec.App;
  webhost::Function invoke{
      3, false, [dispatch, app, calls, debug, log](const boost::json::array& a) -> webhost::FunctionResult {
        if (!a[0].is_int64()) return Fail("atInvoke: id is not an integer");
        if (!a[1].is_string()) return Fail("atInvoke: op is not a string");
        if (!a[2].is_string()) return Fail("atInvoke: arg is not a string");
        int64_t id = a[0].get_int64();
        std::string op(a[1].get_string());
        std::string arg(a[2].get_string());
        if (debug && log) log("call " + std::to_string(id) + " " + op);
        std::thread([dispatch, app, calls, debug, log, id, op = std::move(op), arg = std::move(arg)] {
          auto deadline = std::chrono::steady_clock::now() + DeadlineOf(op);
          std::string reply = app->Handle(deadline, op, arg);
          if (reply.empty()) reply = "{}";
          if (debug && log) {
            log("answer " + std::to_string(id) + " " + op + ": " + std::to_string(reply.size()) + " bytes");
          }
          std::lock_guard lock(calls->mu);
          if (calls->closed) return;
          std::string script = ResolveCall(id, reply);
          dispatch([script = std::move(script)](Host& h) { h.Eval(script); });
        }).detach();
        return std::optional<std::string>();
      }};
  (void)host->Bind("atInvoke", std::move(invoke));
  host->SetHtml(ui::Page());
  host->Run();
  {
    std::lock_guard lock(calls->mu);
    calls->closed = true;
  }
  host->Destroy();
  spec.App->SetClose(nullptr);
}

}  // namespace

Env Env::Default() {
  Env env;
  env.new_host = [](const webhost::Options& o) { return webhost::NewWithOptions(o); };
  env.scale = ScaleFromEnvironment();
  env.getenv = [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  env.log = StderrLog;
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  env.data_folder = DataFolder(env.getenv, ec ? std::filesystem::path("/tmp") : temp);
  return env;
}

Status Open(const Spec& spec, const Env& env) {
  if (!spec.App) return Fail("window: no operations");
  double scale = env.scale > 0 ? env.scale : 1;
  int width = Scaled(spec.Width, scale);
  int height = Scaled(spec.Height, scale);
  std::optional<std::string> dbg = env.getenv ? env.getenv("AMBERTIDE_TRAY_DEBUG") : std::nullopt;

  webhost::Options opts;
  opts.debug = dbg && !dbg->empty();
  // One engine profile per window: every window is its own engine process, and an engine holds its
  // profile for itself.
  opts.data_folder = env.data_folder / (spec.View + (spec.Hidden ? "-hidden" : ""));
  opts.title = spec.Title;
  opts.width = width;
  opts.height = height;
  opts.center = spec.View == "details";
  opts.hidden = spec.Hidden;
  opts.extra_args = env.extra_args;
  opts.log = env.log;
  auto created = env.new_host(opts);
  if (!created) {
    Log(env, "window host: " + created.error().text());
    return Fail(kErrNoRuntime);
  }
  std::shared_ptr<Host> host = std::move(*created);
  SetIcons(*host, scale);

  auto place = [](Host& h) {
    auto work = h.WorkArea();
    auto bounds = h.Bounds();
    if (!work || !bounds) return;
    Rect at = NearNotificationArea(*work, *bounds);
    h.Move(at.x, at.y);
  };
  std::function<void(Host&)> show;
  if (spec.Hidden) {
    host->SetSize(width, height, webhost::Hint::kFixed);
    show = [place](Host& h) {
      place(h);
      h.Show();
    };
  } else if (spec.View == "popover") {
    host->SetSize(width, height, webhost::Hint::kFixed);
    place(*host);
  }
  RunPage(host, std::move(show), spec, env);
  return Ok();
}

}  // namespace ambertide::tray::window
