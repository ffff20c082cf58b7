#include "tray/menubar/menubar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "base/json_read.h"
#include "localapi/records_json.h"

namespace ambertide::tray::menubar {
namespace {

using namespace std::chrono_literals;

// A window process that ends when killed or when the test ends it.
class FakeProcess : public shell::WindowProcess {
 public:
  FakeProcess(std::vector<std::string> args, bool write_fails)
      : args_(std::move(args)), write_fails_(write_fails) {}
  int64_t Pid() const override { return 4242; }
  Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (write_fails_ || ended_) return Fail("write: broken pipe");
    input_ += data;
    return Ok();
  }
  void Wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return ended_; });
  }
  void Kill() override { End(); }
  void End() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  bool ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }
  std::string input() const {
    std::lock_guard lock(mu_);
    return input_;
  }
  const std::vector<std::string> args_;

 private:
  bool write_fails_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  std::string input_;
};

// What the menubar holds: the test keeps the process itself, so that it can look at a process the menubar
// has already let go of.
class ProcessHandle : public shell::WindowProcess {
 public:
  explicit ProcessHandle(std::shared_ptr<FakeProcess> p) : p_(std::move(p)) {}
  int64_t Pid() const override { return p_->Pid(); }
  Status Write(std::string_view data) override { return p_->Write(data); }
  void Wait() override { p_->Wait(); }
  void Kill() override { p_->Kill(); }

 private:
  std::shared_ptr<FakeProcess> p_;
};

class FakeIcon : public shell::TrayIcon {
 public:
  void OnLeftClick(std::function<void()> fn) override { left = std::move(fn); }
  void OnMenuClick(std::function<void(std::string_view)> fn) override { menu = std::move(fn); }
  void Update(const menu::Model& model) override {
    std::lock_guard lock(mu);
    models.push_back(model);
  }
  Status Run(std::function<void()>, std::function<void()>) override { return Ok(); }
  void Quit() override { quit = true; }
  std::function<void()> left;
  std::function<void(std::string_view)> menu;
  std::mutex mu;
  std::vector<menu::Model> models;
  std::atomic<bool> quit{false};
};

class MenubarTest : public ::testing::Test {
 protected:
  Options Opts() {
    Options o;
    o.Icon = &icon_;
    o.Log = log::TextLog([this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_ += line;
    });
    o.OSLang = "en";
    o.SpareWait = 0ms;
    o.StatusEvery = 1h;
    o.EventsEvery = 1h;
    o.Call = [this](const Ctx&, const localapi::Request& req) -> Result<boost::json::value> {
      std::lock_guard lock(mu_);
      if (req.op == "status" && !status_.empty()) return json::Parse(status_);
      if (req.op == "events") return json::Parse(R"({"events":[],"seq":0})");
      return Fail("dial: no agent");
    };
    o.Start = [this](const std::vector<std::string>& args,
                     bool) -> Result<std::unique_ptr<shell::WindowProcess>> {
      std::lock_guard lock(mu_);
      if (start_fails_) return Fail("start: no such file");
      auto p = std::make_shared<FakeProcess>(args, write_fails_);
      started_.push_back(p);
      return std::make_unique<ProcessHandle>(p);
    };
    return o;
  }
  std::vector<FakeProcess*> Started() {
    std::lock_guard lock(mu_);
    std::vector<FakeProcess*> out;
    for (const auto& p : started_) out.push_back(p.get());
    return out;
  }
  // Waits until n processes were started.
  bool WaitStarted(size_t n) {
    for (int i = 0; i < 200; ++i) {
      if (Started().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string Mode(FakeProcess* p) {
    std::string s;
    for (const auto& a : p->args_) s += (s.empty() ? "" : " ") + a;
    return s;
  }

  FakeIcon icon_;
  std::mutex mu_;
  std::string log_;
  std::string status_;
  bool start_fails_ = false;
  bool write_fails_ = false;
  std::vector<std::shared_ptr<FakeProcess>> started_;
};

TEST_F(MenubarTest, TheSpareIsShownOnAClickAndASecondClickClosesIt) {
  Menubar bar(Opts());
  bar.ready();
  ASSERT_TRUE(WaitStarted(1));
  FakeProcess* spare = Started()[0];
  EXPECT_EQ(Mode(spare), "-window popover -hidden");
  bar.toggle("popover");
  EXPECT_EQ(spare->input(), "show\n");
  EXPECT_EQ(Started().size(), 1u) << "the spare is shown, no new process";
  bar.toggle("popover");
  EXPECT_TRUE(spare->ended()) << "the second click closes it";
  // Once it ended, a new spare is started.
  ASSERT_TRUE(WaitStarted(2));
  EXPECT_EQ(Mode(Started()[1]), "-window popover -hidden");
  std::lock_guard lock(icon_.mu);
  ASSERT_FALSE(icon_.models.empty());
  EXPECT_EQ(icon_.models.front().tooltip, "Ambertide");
}

TEST_F(MenubarTest, LostSparesStopAfterThreeAndClicksStillOpenAPopover) {
  Menubar bar(Opts());
  bar.ready();
  for (size_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(WaitStarted(i));
    Started()[i - 1]->End();  // exits before it was shown
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Started().size(), 3u) << "no fourth spare";
  bar.toggle("popover");
  ASSERT_EQ(Started().size(), 4u);
  EXPECT_EQ(Mode(Started()[3]), "-window popover");
  std::lock_guard lock(mu_);
  EXPECT_NE(log_.find("msg=popover_prestart error=\"exited before it was shown\""), std::string::npos)
      << log_;
}

TEST_F(MenubarTest, ShowOpensOneWindowPerModeAndTheSignInPromptOnlyOnce) {
  Options o = Opts();
  o.PrestartOn = false;
  localapi::Status st;
  st.managed = true;
  st.sign_in = localapi::SignIn{.issuer = "https://id.example"};
  st.checks = {{.id = "service", .state = "ok"}};
  status_ = localapi::EncodeStatus(st);
  Menubar bar(std::move(o));
  bar.show("details");
  bar.show("details");
  ASSERT_EQ(Started().size(), 1u);
  bar.refresh();
  ASSERT_EQ(Started().size(), 2u);
  EXPECT_EQ(Mode(Started()[1]), "-window signin");
  Started()[1]->End();
  std::this_thread::sleep_for(100ms);  // the watcher refreshes after the window closed
  bar.refresh();
  EXPECT_EQ(Started().size(), 2u) << "the sign-in window opens by itself only once";
  ASSERT_TRUE(bar.lastView());
  EXPECT_TRUE(bar.lastView()->CanSignIn);
  bar.closeWindows();
  EXPECT_TRUE(Started()[0]->ended());
}

TEST_F(MenubarTest, WarningsOpenOneAtATimeAndStaleOnesAreDropped) {
  SystemTime now = std::chrono::system_clock::now();
  Options o = Opts();
  o.PrestartOn = false;
  o.Now = [&now] { return now; };
  Menubar bar(std::move(o));
  auto warn = [&](int64_t seq, std::string id, SystemTime at) {
    events::Event e;
    e.seq = seq;
    e.kind = "warn";
    e.app = "ChatGPT";
    e.warn_id = std::move(id);
    e.occurred_at = at;
    return e;
  };
  bar.askWarn(warn(1, "w1", now));
  bar.askWarn(warn(2, "w1", now));
  bar.askWarn(warn(3, "w2", now - 11min));
  bar.askWarn(warn(4, "w3", now));
  ASSERT_EQ(Started().size(), 1u);
  EXPECT_EQ(Mode(Started()[0]), "-window warn -event 1");
  Started()[0]->End();
  ASSERT_TRUE(WaitStarted(2));
  EXPECT_EQ(Mode(Started()[1]), "-window warn -event 4") << "w2 occurred more than 10 minutes ago";
}

TEST_F(MenubarTest, MenuClicksMapToActions) {
  Options o = Opts();
  o.PrestartOn = false;
  std::vector<std::string> opened;
  o.OpenPage = [&opened](std::string_view url) -> ambertide::Status {
    opened.emplace_back(url);
    return Ok();
  };
  localapi::Status st;
  st.help_url = "https://help.example.com";
  st.checks = {{.id = "service", .state = "ok"}};
  status_ = localapi::EncodeStatus(st);
  Menubar bar(std::move(o));
  bar.ready();
  ASSERT_TRUE(icon_.menu);
  for (int i = 0; i < 200 && !bar.lastView(); ++i) std::this_thread::sleep_for(10ms);
  icon_.menu("help");
  icon_.menu("report");
  icon_.menu("quit");
  for (int i = 0; i < 200 && !icon_.quit; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(icon_.quit);
  EXPECT_EQ(opened, std::vector<std::string>{"https://help.example.com"});
  ASSERT_EQ(Started().size(), 1u);
  EXPECT_EQ(Mode(Started()[0]), "-window report");
  std::lock_guard lock(icon_.mu);
  EXPECT_EQ(icon_.models.back().tooltip, "Ambertide: You're protected");
}

}  // namespace
}  // namespace ambertide::tray::menubar
