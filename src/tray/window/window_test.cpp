#include "tray/window/window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <map>
#include <thread>

namespace ambertide::tray::window {
namespace {

using testing::HasSubstr;
using webhost::Rect;

// What a fake host saw, shared with the test after Open has taken the host.
struct Seen {
  std::mutex mu;
  webhost::Options opts;
  std::vector<std::string> inits;
  std::map<std::string, webhost::Function> bound;
  std::vector<std::string> evals;
  std::vector<std::string> calls;              // SetSize, Move, Show, SetIcons, SetHtml, Destroy in order
  std::function<void(webhost::Host&)> on_run;  // what the page does once loaded
  std::function<bool(const Seen&)> done;       // ends the loop when true after an Eval
};

class FakeHost final : public webhost::Host {
 public:
  explicit FakeHost(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  void Init(std::string_view s) override {
    Note([&] { seen_->inits.emplace_back(s); });
  }
  Status Bind(std::string_view name, webhost::Function fn) override {
    Note([&] { seen_->bound[std::string(name)] = std::move(fn); });
    return Ok();
  }
  void SetHtml(std::string_view html) override {
    Note([&] { seen_->calls.push_back("SetHtml " + std::to_string(html.size() > 1000)); });
  }
  void Eval(std::string_view s) override {
    bool end = false;
    {
      std::lock_guard lock(seen_->mu);
      seen_->evals.emplace_back(s);
      end = seen_->done && seen_->done(*seen_);
    }
    if (end) Terminate();
  }
  void Dispatch(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    cv_.notify_all();
  }
  void SetSize(int w, int h, webhost::Hint hint) override {
    Note([&] {
      seen_->calls.push_back("SetSize " + std::to_string(w) + "x" + std::to_string(h) + " " +
                             std::to_string(static_cast<int>(hint)));
    });
  }
  void Run() override {
    if (seen_->on_run) seen_->on_run(*this);
    for (;;) {
      std::deque<std::function<void()>> batch;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty() || quit_; });
        if (queue_.empty() && quit_) return;
        batch.swap(queue_);
      }
      for (auto& f : batch) f();
    }
  }
  void Terminate() override {
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }
  void Destroy() override {
    Note([&] { seen_->calls.push_back("Destroy"); });
  }
  intptr_t Window() override { return 1; }
  Result<Rect> WorkArea() override { return Rect{0, 0, 1920, 1040}; }
  Result<Rect> Bounds() override { return Rect{100, 100, 600, 990}; }
  void Move(int x, int y) override {
    Note([&] { seen_->calls.push_back("Move " + std::to_string(x) + "," + std::to_string(y)); });
  }
  void Show() override {
    Note([&] { seen_->calls.push_back("Show"); });
  }
  void SetIcons(std::string_view small, std::string_view big) override {
    Note([&] { seen_->calls.push_back("SetIcons " + std::to_string(!small.empty() && !big.empty())); });
  }

 private:
  template <class F>
  void Note(F f) {
    std::lock_guard lock(seen_->mu);
    f();
  }
  std::shared_ptr<Seen> seen_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
};

// Operations answering from a table of functions; "close" closes the window.
class FakeOps final : public Operations {
 public:
  std::map<std::string, std::function<std::string(std::string_view)>> ops;
  std::string Handle(std::chrono::steady_clock::time_point, std::string_view op,
                     std::string_view arg) override {
    if (op == "close") {
      std::function<void()> c;
      {
        std::lock_guard lock(mu_);
        c = close_;
      }
      if (c) c();
      return "{}";
    }
    auto it = ops.find(std::string(op));
    return it == ops.end() ? "{}" : it->second(arg);
  }
  void SetClose(std::function<void()> close) override {
    std::lock_guard lock(mu_);
    close_ = std::move(close);
  }

 private:
  std::mutex mu_;
  std::function<void()> close_;
};

Env TestEnv(const std::shared_ptr<Seen>& seen, std::vector<std::string>* log,
            std::map<std::string, std::string> vars = {}) {
  Env env;
  env.new_host = [seen](const webhost::Options& o) -> Result<std::unique_ptr<webhost::Host>> {
    {
      std::lock_guard lock(seen->mu);
      seen->opts = o;
    }
    return std::unique_ptr<webhost::Host>(std::make_unique<FakeHost>(seen));
  };
  env.scale = 1;
  env.getenv = [vars](std::string_view n) -> std::optional<std::string> {
    auto it = vars.find(std::string(n));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  auto mu = std::make_shared<std::mutex>();
  env.log = [log, mu](std::string_view l) {
    std::lock_guard lock(*mu);
    if (log != nullptr) log->emplace_back(l);
  };
  env.data_folder = "/data";
  return env;
}

void Invoke(webhost::Host&, Seen& seen, int64_t id, std::string op, std::string arg = "") {
  webhost::Function fn;
  {
    std::lock_guard lock(seen.mu);
    fn = seen.bound.at("atInvoke");
  }
  boost::json::array a{id, boost::json::string(op), boost::json::string(arg)};
  auto r = fn.call(a);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());  // returns at once, with no value
}

size_t Resolves(const Seen& s) {
  size_t n = 0;
  for (const auto& e : s.evals) n += e.starts_with("window.__atResolve(");
  return n;
}

TEST(Open, AnswersArriveInCompletionOrder) {
  auto seen = std::make_shared<Seen>();
  auto ops = std::make_shared<FakeOps>();
  // The slow call finishes only once the fast one's answer has been delivered to the page.
  ops->ops["slow"] = [s = seen.get()](std::string_view) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(s->mu);
        if (Resolves(*s) == 1) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::string(R"({"message":"slow"})");
  };
  ops->ops["fast"] = [](std::string_view) { return std::string(R"({"message":"</script><b>fast"})"); };
  seen->on_run = [s = seen.get()](webhost::Host& h) {
    Invoke(h, *s, 1, "slow");
    Invoke(h, *s, 2, "fast");
  };
  seen->done = [](const Seen& s) { return Resolves(s) == 2; };
  Spec spec{.View = "details", .Lang = "en", .Title = "T", .Width = 760, .Height = 560, .App = ops};
  ASSERT_TRUE(Open(spec, TestEnv(seen, nullptr)).has_value());
  std::vector<std::string> resolves;
  for (const auto& e : seen->evals) {
    if (e.starts_with("window.__atResolve(")) resolves.push_back(e);
  }
  ASSERT_EQ(resolves.size(), 2u);
  EXPECT_EQ(resolves[0], R"(window.__atResolve(2,{"message":"\u003c/script\u003e\u003cb\u003efast"}))");
  EXPECT_EQ(resolves[1], R"(window.__atResolve(1,{"message":"slow"}))");
  EXPECT_TRUE(seen->opts.center);
  EXPECT_FALSE(seen->opts.debug);
  EXPECT_EQ(seen->opts.data_folder, std::filesystem::path("/data/details"));
  EXPECT_EQ(
      seen->inits.at(0),
      R"(window.AT_VIEW = "details"; window.AT_LANG = "en"; window.AT_EVENT = 0; window.AT_HIDDEN = false;)");
  EXPECT_EQ(seen->bound.count("atLog"), 0u);
  EXPECT_EQ(seen->calls.back(), "Destroy");
}

TEST(Open, DebugModeLogsCallsAnswersAndPageErrors) {
  for (bool debug : {false, true}) {
    auto seen = std::make_shared<Seen>();
    auto ops = std::make_shared<FakeOps>();
    ops->ops["status"] = [](std::string_view) { return std::string("{}"); };
    seen->on_run = [s = seen.get()](webhost::Host& h) { Invoke(h, *s, 1, "status"); };
    seen->done = [](const Seen& s) { return Resolves(s) == 1; };
    std::vector<std::string> log;
    std::map<std::string, std::string> vars;
    if (debug)
      vars["AMBERTIDE_TRAY_DEBUG"] = "1";
    else
      vars["AMBERTIDE_TRAY_DEBUG"] = "";
    Spec spec{.View = "popover", .Lang = "de", .Title = "Ambertide", .Width = 400, .Height = 660, .App = ops};
    ASSERT_TRUE(Open(spec, TestEnv(seen, &log, vars)).has_value());
    EXPECT_EQ(seen->opts.debug, debug);
    if (!debug) {
      EXPECT_TRUE(log.empty());
      EXPECT_EQ(seen->bound.count("atLog"), 0u);
      continue;
    }
    EXPECT_THAT(log, testing::ElementsAre("call 1 status", "answer 1 status: 2 bytes"));
    ASSERT_EQ(seen->bound.count("atLog"), 1u);
    auto r = seen->bound["atLog"].call(boost::json::array{"boom @3"});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(log.back(), "page: boom @3");
    EXPECT_THAT(seen->inits, testing::Contains(std::string(DebugScript())));
  }
}

TEST(Open, PopoverIsFixedScaledAndPlacedNearTheNotificationArea) {
  auto seen = std::make_shared<Seen>();
  auto ops = std::make_shared<FakeOps>();
  seen->on_run = [s = seen.get()](webhost::Host& h) { Invoke(h, *s, 1, "close"); };
  Spec spec{.View = "popover", .Lang = "en", .Title = "Ambertide", .Width = 400, .Height = 660, .App = ops};
  Env env = TestEnv(seen, nullptr);
  env.scale = 1.5;
  ASSERT_TRUE(Open(spec, env).has_value());  // returns: the page's close ended the window
  EXPECT_EQ(seen->opts.width, 600);
  EXPECT_EQ(seen->opts.height, 990);
  EXPECT_THAT(seen->calls, testing::ElementsAre("SetIcons 1", "SetSize 600x990 1", "Move 1308,38",
                                                "SetHtml 1", "Destroy"));
}

TEST(Open, HiddenPopoverShowsOnEachShowAndEndsWithItsInput) {
  auto seen = std::make_shared<Seen>();
  auto ops = std::make_shared<FakeOps>();
  auto commands = std::make_shared<CommandQueue>();
  seen->on_run = [commands](webhost::Host&) {
    commands->Push("show");
    commands->Push("hide");
    commands->Push("show");
    commands->Close();
  };
  Spec spec{.View = "popover",
            .Lang = "en",
            .Title = "Ambertide",
            .Width = 400,
            .Height = 660,
            .App = ops,
            .Hidden = true,
            .Commands = commands};
  ASSERT_TRUE(Open(spec, TestEnv(seen, nullptr)).has_value());
  EXPECT_TRUE(seen->opts.hidden);
  EXPECT_EQ(seen->opts.data_folder, std::filesystem::path("/data/popover-hidden"));
  EXPECT_EQ(std::count(seen->calls.begin(), seen->calls.end(), "Show"), 2);
  EXPECT_EQ(std::count(seen->evals.begin(), seen->evals.end(), "window.__atShown && window.__atShown()"), 2);
  EXPECT_THAT(seen->inits.at(0), HasSubstr("window.AT_HIDDEN = true;"));
}

TEST(Open, NoEngineIsTheRuntimeError) {
  Env env = TestEnv(std::make_shared<Seen>(), nullptr);
  env.new_host = [](const webhost::Options&) -> Result<std::unique_ptr<webhost::Host>> {
    return Fail("chromium: not found");
  };
  Spec spec{.View = "report",
            .Lang = "en",
            .Title = "T",
            .Width = 500,
            .Height = 760,
            .App = std::make_shared<FakeOps>()};
  auto st = Open(spec, env);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kErrNoRuntime));
  EXPECT_EQ(st.error().text(), "the Microsoft Edge WebView2 runtime is not available");
}

TEST(Pure, ScalePlacementFolderAndDeadlines) {
  EXPECT_DOUBLE_EQ(ScaleOfDpi(144), 1.5);
  EXPECT_DOUBLE_EQ(ScaleOfDpi(0), 1.0);
  EXPECT_EQ(Scaled(333, 1.25), 416);
  EXPECT_EQ(IconSize(16, 1.25), 20);
  EXPECT_EQ(IconSize(32, 1.5), 48);
  Rect at = NearNotificationArea(Rect{0, 0, 1920, 1040}, Rect{5, 5, 400, 660});
  EXPECT_EQ(at.x, 1920 - 12 - 400);
  EXPECT_EQ(at.y, 1040 - 12 - 660);
  EXPECT_EQ(at.width, 400);
  auto env = [](std::optional<std::string> v) { return [v](std::string_view) { return v; }; };
  EXPECT_EQ(DataFolder(env("/home/u/AppData"), "/tmp"),
            std::filesystem::path("/home/u/AppData/Ambertide/WebView2"));
  EXPECT_EQ(DataFolder(env(""), "/tmp"), std::filesystem::path("/tmp/Ambertide/WebView2"));
  EXPECT_EQ(DeadlineOf("sign_in"), std::chrono::minutes(10));
  EXPECT_EQ(DeadlineOf("status"), std::chrono::seconds(30));
  EXPECT_EQ(ResolveCall(3, "{\"a\":\"\xE2\x80\xA8\"}"), R"(window.__atResolve(3,{"a":"\u2028"}))");
}

}  // namespace
}  // namespace ambertide::tray::window
