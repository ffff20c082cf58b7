// The Chromium host against a stand-in engine (fake_chromium.cpp) that answers at once, holds back the
// answers of start-up scripts, and records what it was given and asked.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tray/webhost/host.h"

namespace ambertide::tray::webhost {
namespace {

using ::testing::Contains;
using ::testing::IsSupersetOf;
using ::testing::Not;

class ChromiumHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ambertide-host-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("FAKE_ENGINE_RECORD", (dir_ / "record").c_str(), 1);
    ::setenv("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", AMBERTIDE_FAKE_ENGINE_DIR, 1);
  }
  void TearDown() override {
    for (const char* v : {"FAKE_ENGINE_RECORD", "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER",
                          "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"}) {
      ::unsetenv(v);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::vector<std::string> Record() {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "record");
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  Options Opts() {
    Options o;
    o.data_folder = dir_ / "profile";
    o.title = "T";
    o.width = 400;
    o.height = 660;
    return o;
  }
  std::filesystem::path dir_;
};

TEST_F(ChromiumHostTest, TheDocumentLoadsOnlyOnceEverythingBeforeItIsAnswered) {
  ::setenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "  --remote-debugging-port=9222\t--lang=de ", 1);
  // As in a window process: termination signals blocked for a watcher thread, and a descriptor of its own.
  sigset_t term, before;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &before);
  int stray = ::open("/dev/null", O_RDONLY);
  auto host = NewWithOptions(Opts());
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(stray);
  ASSERT_TRUE(host) << host.error().text();

  (*host)->Init("window.AT_VIEW = 'details';");
  ASSERT_TRUE((*host)->Bind("atInvoke", Function{3, false, [](const boost::json::array&) -> FunctionResult {
                                                   return std::optional<std::string>();
                                                 }}));
  (*host)->SetHtml("<!doctype html><p>page</p>");
  webhost::Host* h = host->get();
  h->Dispatch([h] { h->Terminate(); });
  h->Run();
  h->Destroy();

  auto lines = Record();
  EXPECT_THAT(lines, IsSupersetOf({"argv --remote-debugging-pipe", "argv --remote-debugging-port=9222",
                                   "argv --lang=de", "blocked 0000000000000000"}));
  EXPECT_THAT(lines, Not(Contains(::testing::StartsWith("fd "))));
  EXPECT_THAT(lines, Not(Contains("early"))) << "a command went out before a start-up script was answered";
  std::vector<std::string> calls;
  for (const auto& l : lines) {
    if (l.starts_with("call ")) calls.push_back(l.substr(5));
  }
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.back(), "Browser.close");
  auto navigate = std::find(calls.begin(), calls.end(), "Page.navigate");
  ASSERT_NE(navigate, calls.end());
  for (const char* setup : {"Target.attachToTarget", "Page.enable", "Runtime.enable", "Runtime.addBinding"}) {
    auto at = std::find(calls.begin(), calls.end(), setup);
    EXPECT_LT(at, navigate) << setup;
  }
  EXPECT_EQ(std::count(calls.begin(), navigate, "Page.addScriptToEvaluateOnNewDocument"), 3)
      << "the context menu's, the start-up script and the binding's";
}

TEST_F(ChromiumHostTest, AnEngineFolderWithoutTheEngineIsNoEngine) {
  ::setenv("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", dir_.c_str(), 1);
  auto host = NewWithOptions(Opts());
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().text(), "chromium: not found");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "record"));
}

}  // namespace
}  // namespace ambertide::tray::webhost
