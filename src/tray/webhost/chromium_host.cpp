// The Linux host: Chromium started for this window with its DevTools protocol on a pipe (fds 3 and 4), an
// app window with this window's profile folder (headless when there is no display), driven over the
// protocol. The window's thread is the one in Run; the pipe is read by a thread of its own, which hands
// answers to waiting commands and page calls to the window's thread.
//
// Start-up order matters: every set-up command (the session, its domains, the binding, the scripts for new
// documents) is answered before the page's document is loaded, so that the document never starts without
// its start-up scripts and bindings.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/base64.h"
#include "platform/linux/spawn_attr.h"
#include "tray/webhost/cdp.h"
#include "tray/webhost/host.h"

extern char** environ;

namespace ambertide::tray::webhost {
namespace {

using namespace std::chrono_literals;
// Upper bounds, not pauses: a loaded machine (a sanitizer build beside a browser start) can take a while.
constexpr auto kCommandTimeout = 30s;
constexpr auto kStartTimeout = 60s;
// The binding through which the page posts its call messages.
constexpr std::string_view kPost = "__atPost";

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// The engine: in the folder that WEBVIEW2_BROWSER_EXECUTABLE_FOLDER names when it is set (as the WebView2
// loader takes a fixed runtime from it), else the system's Chromium.
std::optional<std::string> FindChromium() {
  if (std::string folder = Getenv("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"); !folder.empty()) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      std::string p = folder + "/" + name;
      if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return std::nullopt;
  }
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(p, X_OK) == 0) return std::string(p);
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    for (const char* name : {"chromium", "chromium-browser"}) {
      std::string p = dir + "/" + name;
      if (::access(p.c_str(), X_OK) == 0) return p;
    }
  }
  return std::nullopt;
}

// A command line's arguments separated by white space (no quoting: engine switches need none).
std::vector<std::string> SplitArguments(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    size_t b = line.find_first_not_of(" \t\r\n", i);
    if (b == std::string_view::npos) break;
    size_t e = line.find_first_of(" \t\r\n", b);
    if (e == std::string_view::npos) e = line.size();
    out.emplace_back(line.substr(b, e - b));
    i = e;
  }
  return out;
}

// Moves fd to a number above the ones the child gets (3 and 4), close-on-exec.
int Lift(int fd) {
  int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return lifted;
}

class ChromiumHost final : public Host {
 public:
  explicit ChromiumHost(Options opts) : opts_(std::move(opts)) {}
  ~ChromiumHost() override { Shutdown(); }

  Status Start();

  void Init(std::string_view script) override {
    boost::json::object p;
    p["source"] = script;
    // Answered before anything else is sent: a document loaded after this runs the script.
    if (auto r = Command("Page.addScriptToEvaluateOnNewDocument", p, true); !r) Log(r.error().text());
  }

  Status Bind(std::string_view name, Function fn) override {
    if (auto st = bindings_.Add(name, std::move(fn)); !st) return st;
    Init(BindScript(name, "window." + std::string(kPost)));
    return Ok();
  }

  void SetHtml(std::string_view html) override {
    boost::json::object p;
    p["url"] = "data:text/html;charset=utf-8;base64," + Base64Encode(html);
    auto r = Command("Page.navigate", p, true);
    if (!r) {
      Log(r.error().text());
    } else if (const auto* err = cdp::Find(*r, {"errorText"}); err != nullptr && err->is_string()) {
      Log("Page.navigate: " + std::string(err->get_string()));
    }
  }

  void Eval(std::string_view script) override {
    boost::json::object p;
    p["expression"] = script;
    Send("Runtime.evaluate", p, true);
  }

  void Dispatch(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    cv_.notify_all();
  }

  void SetSize(int width, int height, Hint hint) override {
    if (hint == Hint::kMinimum || hint == Hint::kMaximum) {
      // Chromium offers no size limits over the protocol; recorded only.
      (hint == Hint::kMinimum ? min_ : max_) = {0, 0, width, height};
      return;
    }
    // The frame around the page area, as the page sees it.
    int frame_w = 0, frame_h = 0;
    if (auto r = Evaluate("[outerWidth - innerWidth, outerHeight - innerHeight]"); r && r->is_array()) {
      const auto& a = r->get_array();
      if (a.size() == 2 && a[0].is_int64() && a[1].is_int64()) {
        frame_w = std::max<int64_t>(0, std::min<int64_t>(a[0].get_int64(), 400));
        frame_h = std::max<int64_t>(0, std::min<int64_t>(a[1].get_int64(), 400));
      }
    }
    boost::json::object bounds;
    bounds["width"] = width + frame_w;
    bounds["height"] = height + frame_h;
    SetBounds(bounds);
  }

  void Run() override {
    for (;;) {
      std::deque<std::function<void()>> batch;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty() || quit_; });
        if (queue_.empty() && quit_) return;
        batch.swap(queue_);
      }
      for (auto& fn : batch) fn();
    }
  }

  void Terminate() override {
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }

  void Destroy() override { Shutdown(); }

  intptr_t Window() override { return window_id_; }

  Result<Rect> WorkArea() override {
    auto r = Evaluate("[screen.availLeft || 0, screen.availTop || 0, screen.availWidth, screen.availHeight]");
    if (!r) return std::unexpected(r.error());
    return ToRect(*r);
  }

  Result<Rect> Bounds() override {
    boost::json::object p;
    p["windowId"] = window_id_;
    auto r = Command("Browser.getWindowBounds", p, false);
    if (!r) return std::unexpected(r.error());
    const auto* b = cdp::Find(*r, {"bounds"});
    if (b == nullptr) return Fail("window bounds: no bounds");
    Rect out;
    for (auto [key, field] : {std::pair{"left", &out.x}, std::pair{"top", &out.y},
                              std::pair{"width", &out.width}, std::pair{"height", &out.height}}) {
      const auto* v = cdp::Find(*b, {key});
      if (v == nullptr || !v->is_int64()) return Fail("window bounds: no " + std::string(key));
      *field = static_cast<int>(v->get_int64());
    }
    return out;
  }

  void Move(int x, int y) override {
    boost::json::object bounds;
    bounds["left"] = x;
    bounds["top"] = y;
    SetBounds(bounds);
  }

  void Show() override {
    boost::json::object bounds;
    bounds["windowState"] = "normal";
    SetBounds(bounds);
    Send("Page.bringToFront", {}, true);
  }

  void SetIcons(std::string_view small_png, std::string_view big_png) override {
    // The window takes its icons from the page's icon links; they are data: images, as the page's policy
    // allows.
    std::string script =
        "document.addEventListener('DOMContentLoaded', function () {\n"
        "  [['16x16', '" +
        Base64Encode(small_png) + "'], ['32x32', '" + Base64Encode(big_png) +
        "']].forEach(function (i) {\n"
        "    var l = document.createElement('link'); l.rel = 'icon'; l.sizes = i[0];\n"
        "    l.href = 'data:image/png;base64,' + i[1]; document.head.appendChild(l);\n"
        "  });\n"
        "});";
    Init(script);
  }

 private:
  void Log(std::string_view line) {
    if (opts_.log) opts_.log(line);
  }

  static Result<Rect> ToRect(const boost::json::value& v) {
    if (!v.is_array() || v.get_array().size() != 4) return Fail("work area: not four numbers");
    int n[4];
    for (size_t i = 0; i < 4; ++i) {
      const auto& e = v.get_array()[i];
      if (!e.is_int64()) return Fail("work area: not four numbers");
      n[i] = static_cast<int>(e.get_int64());
    }
    if (n[2] <= 0 || n[3] <= 0) return Fail("work area: empty");
    return Rect{n[0], n[1], n[2], n[3]};
  }

  void SetBounds(const boost::json::object& bounds) {
    boost::json::object p;
    p["windowId"] = window_id_;
    p["bounds"] = bounds;
    Send("Browser.setWindowBounds", p, false);
  }

  // Writes command id to the engine; false when the pipe is gone.
  bool Write(int64_t id, std::string_view method, const boost::json::object& params, bool page) {
    std::string line = cdp::Command(id, method, params, page ? session_ : std::string());
    line.push_back('\0');
    std::lock_guard lock(write_mu_);
    if (to_fd_ < 0) return false;
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t n = ::write(to_fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Log("devtools write failed");
        return false;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Sends a command without waiting for its answer (an error answer is logged).
  void Send(std::string_view method, const boost::json::object& params, bool page) {
    (void)Write(next_id_.fetch_add(1), method, params, page);
  }

  // Sends a command and waits for its answer (never on the reader thread). The command is awaited before
  // it is written: an answer that comes back at once must find its waiter.
  Result<boost::json::value> Command(std::string_view method, const boost::json::object& params, bool page) {
    int64_t id = next_id_.fetch_add(1);
    {
      std::lock_guard lock(reply_mu_);
      if (closed_) return Fail("devtools: the engine has ended");
      waiting_.insert(id);
    }
    if (!Write(id, method, params, page)) {
      std::lock_guard lock(reply_mu_);
      waiting_.erase(id);
      return Fail("devtools: the engine has ended");
    }
    std::unique_lock lock(reply_mu_);
    bool got = reply_cv_.wait_for(lock, kCommandTimeout, [&] { return replies_.count(id) > 0 || closed_; });
    waiting_.erase(id);
    auto it = replies_.find(id);
    if (!got || it == replies_.end())
      return Fail(std::string("devtools: no answer to ") + std::string(method));
    cdp::Message m = std::move(it->second);
    replies_.erase(it);
    if (m.error) return Fail(std::string(method) + ": " + *m.error);
    return std::move(m.result);
  }

  Result<boost::json::value> Evaluate(std::string_view expression) {
    boost::json::object p;
    p["expression"] = expression;
    p["returnByValue"] = true;
    auto r = Command("Runtime.evaluate", p, true);
    if (!r) return r;
    const auto* v = cdp::Find(*r, {"result", "value"});
    if (v == nullptr) return Fail("evaluate: no value");
    return *v;
  }

  // Reads the engine's messages until the engine closes its end, or Shutdown wakes it: a grandchild of the
  // engine that kept the pipe open must not keep this thread (and the window process) alive.
  void ReadLoop() {
    cdp::Framer framer;
    char buf[65536];
    for (;;) {
      pollfd fds[2] = {{from_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || fds[1].revents != 0) break;
      if (fds[0].revents == 0) continue;
      ssize_t n = ::read(from_fd_, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      framer.Feed(std::string_view(buf, static_cast<size_t>(n)));
      while (auto text = framer.Next()) Deliver(*text);
    }
    {
      std::lock_guard lock(reply_mu_);
      closed_ = true;
      reply_cv_.notify_all();
    }
    // The engine ended (the user closed its window): the loop ends too.
    Terminate();
  }

  void Deliver(const std::string& text) {
    auto m = cdp::Parse(text);
    if (!m) {
      Log(m.error().text());
      return;
    }
    if (m->id) {
      std::lock_guard lock(reply_mu_);
      if (waiting_.count(*m->id) > 0) {
        replies_.insert_or_assign(*m->id, std::move(*m));
        reply_cv_.notify_all();
      } else if (m->error) {
        Log("devtools: " + *m->error);
      }
      return;
    }
    if (m->method == "Runtime.bindingCalled") {
      if (m->session_id != session_) return;
      auto call = cdp::ParseBindingCalled(*m);
      if (!call || call->name != kPost) return;
      std::string payload = std::move(call->payload);
      Dispatch([this, payload = std::move(payload)] {
        if (auto script = bindings_.Receive(payload, [this](std::string_view l) { Log(l); })) Eval(*script);
      });
      return;
    }
    if (m->method == "Target.detachedFromTarget" || m->method == "Inspector.detached" ||
        (m->method == "Target.targetDestroyed" && cdp::Find(m->params, {"targetId"}) != nullptr &&
         cdp::Find(m->params, {"targetId"})->is_string() &&
         cdp::Find(m->params, {"targetId"})->get_string() == target_id_)) {
      Terminate();
    }
  }

  void Shutdown() {
    if (pid_ <= 0) return;
    if (!closed_flag()) (void)Send("Browser.close", {}, false);
    bool exited = false;
    for (int i = 0; i < 100 && !exited; ++i) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno == ECHILD))
        exited = true;
      else
        std::this_thread::sleep_for(50ms);
    }
    if (!exited) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    {
      std::lock_guard lock(write_mu_);
      if (to_fd_ >= 0) ::close(to_fd_);
      to_fd_ = -1;
    }
    if (wake_[1] >= 0) {
      char b = 1;
      while (::write(wake_[1], &b, 1) < 0 && errno == EINTR) {
      }
    }
    if (reader_.joinable()) reader_.join();
    for (int* fd : {&from_fd_, &wake_[0], &wake_[1]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  bool closed_flag() {
    std::lock_guard lock(reply_mu_);
    return closed_;
  }

  Options opts_;
  Bindings bindings_;
  pid_t pid_ = -1;
  int to_fd_ = -1;
  int from_fd_ = -1;
  int wake_[2] = {-1, -1};  // Shutdown writes to [1] to end ReadLoop
  std::thread reader_;
  std::string session_;
  std::string target_id_;
  int64_t window_id_ = 0;
  Rect min_, max_;

  std::mutex mu_;  // the dispatch queue
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;

  std::mutex write_mu_;
  std::atomic<int64_t> next_id_{1};

  std::mutex reply_mu_;
  std::condition_variable reply_cv_;
  std::map<int64_t, cdp::Message> replies_;
  std::set<int64_t> waiting_;
  bool closed_ = false;
};

Status ChromiumHost::Start() {
  auto exe = FindChromium();
  if (!exe) return Fail("chromium: not found");
  std::error_code ec;
  std::filesystem::create_directories(opts_.data_folder, ec);
  if (ec) return Fail("chromium: profile folder: " + ec.message());
  std::filesystem::permissions(opts_.data_folder, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);

  int width = opts_.width > 0 ? opts_.width : 640;
  int height = opts_.height > 0 ? opts_.height : 480;
  std::vector<std::string> args = {
      *exe,
      "--remote-debugging-pipe",
      "--user-data-dir=" + opts_.data_folder.string(),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-extensions",
      "--disable-sync",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-default-apps",
      "--password-store=basic",
      "--window-size=" + std::to_string(width) + "," + std::to_string(height),
      "--app=data:text/html,%3Ctitle%3E%3C/title%3E",
  };
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
    args.push_back("--headless=new");
  }
  // Chromium refuses to run as root with its sandbox (containers, CI); a desktop user keeps the sandbox.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  if (opts_.hidden) args.push_back("--start-minimized");
  for (const auto& a : opts_.extra_args) args.push_back(a);
  // Further engine arguments from the environment, as WebView2 takes them (for example a DevTools port for a
  // test driver).
  for (auto& a : SplitArguments(Getenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS")))
    args.push_back(std::move(a));

  if (::pipe2(wake_, O_CLOEXEC) != 0) return Fail(std::string("chromium: pipe: ") + std::strerror(errno));
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0) return Fail(std::string("chromium: pipe: ") + std::strerror(errno));
  if (::pipe(from_child) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    return Fail(std::string("chromium: pipe: ") + std::strerror(errno));
  }
  int child_in = Lift(to_child[0]), ours_out = Lift(to_child[1]);
  int ours_in = Lift(from_child[0]), child_out = Lift(from_child[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, child_in, 3);
  posix_spawn_file_actions_adddup2(&fa, child_out, 4);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!opts_.debug) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // Nothing else of this process reaches the engine (its sockets, its standard input's pipe).
  posix_spawn_file_actions_addclosefrom_np(&fa, 5);
  // The window process blocks its termination signals for a watcher thread; the engine must not inherit
  // that mask (it would ignore a termination request).
  platform::SpawnAttr attr;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe->c_str(), &fa, attr.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(child_in);
  ::close(child_out);
  if (rc != 0) {
    ::close(ours_out);
    ::close(ours_in);
    return Fail(std::string("chromium: start: ") + std::strerror(rc));
  }
  pid_ = pid;
  to_fd_ = ours_out;
  from_fd_ = ours_in;
  // A write to an engine that has ended must be an error, not the end of this process.
  ::signal(SIGPIPE, SIG_IGN);
  reader_ = std::thread([this] { ReadLoop(); });

  // The app window's page target, then a session on it.
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  for (;;) {
    auto targets = Command("Target.getTargets", {}, false);
    if (!targets) {
      if (closed_flag()) return Fail("chromium: ended at start: " + targets.error().text());
    } else if (const auto* infos = cdp::Find(*targets, {"targetInfos"});
               infos != nullptr && infos->is_array()) {
      for (const auto& t : infos->get_array()) {
        const auto* type = cdp::Find(t, {"type"});
        const auto* id = cdp::Find(t, {"targetId"});
        if (type != nullptr && type->is_string() && type->get_string() == "page" && id != nullptr &&
            id->is_string()) {
          target_id_ = std::string(id->get_string());
          break;
        }
      }
    }
    if (!target_id_.empty()) break;
    if (std::chrono::steady_clock::now() > deadline) return Fail("chromium: no page window");
    std::this_thread::sleep_for(50ms);
  }
  boost::json::object attach;
  attach["targetId"] = target_id_;
  attach["flatten"] = true;
  auto attached = Command("Target.attachToTarget", attach, false);
  if (!attached) return std::unexpected(attached.error().Wrap("chromium"));
  const auto* sid = cdp::Find(*attached, {"sessionId"});
  if (sid == nullptr || !sid->is_string()) return Fail("chromium: no session");
  session_ = std::string(sid->get_string());

  boost::json::object target;
  target["targetId"] = target_id_;
  auto win = Command("Browser.getWindowForTarget", target, false);
  if (win) {
    if (const auto* id = cdp::Find(*win, {"windowId"}); id != nullptr && id->is_int64()) {
      window_id_ = id->get_int64();
    }
  }
  for (const char* domain : {"Page.enable", "Runtime.enable"}) {
    if (auto r = Command(domain, {}, true); !r) return std::unexpected(r.error().Wrap("chromium"));
  }
  boost::json::object binding;
  binding["name"] = kPost;
  if (auto r = Command("Runtime.addBinding", binding, true); !r) {
    return std::unexpected(r.error().Wrap("chromium"));
  }
  if (!opts_.debug) {
    // Without debug mode the page has no context menu (developer tools are reached through it).
    Init("window.addEventListener('contextmenu', function (e) { e.preventDefault(); }, true);");
  }
  if (opts_.center) {
    if (auto area = WorkArea()) {
      Move(area->x + (area->width - width) / 2, area->y + (area->height - height) / 2);
    }
  }
  if (opts_.hidden) {
    boost::json::object bounds;
    bounds["windowState"] = "minimized";
    SetBounds(bounds);
  }
  return Ok();
}

}  // namespace

Result<std::unique_ptr<Host>> NewWithOptions(const Options& opts) {
  auto host = std::make_unique<ChromiumHost>(opts);
  if (auto st = host->Start(); !st) return std::unexpected(st.error());
  return std::unique_ptr<Host>(std::move(host));
}

}  // namespace ambertide::tray::webhost
