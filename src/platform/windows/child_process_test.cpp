// Child processes with CreateProcessW under Wine, started on the stand-in child built beside this test:
// arguments as the child reads them back, captured outputs and exit codes, time-outs and cancellation,
// the supervisor's kind of child (announcement, end of input, interruption, kill) and waiting for a pid.
#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/windows/testing/standin.h"

namespace ambertide::platform {
namespace {

using namespace std::chrono_literals;

ChildCommand Standin(std::vector<std::string> args) {
  return ChildCommand{testing::StandinPath(L"child_standin.exe"), std::move(args)};
}

TEST(WinChildProcess, ArgumentsReachTheChildAsGivenAndBothOutputsAreCaptured) {
  const std::vector<std::string> args = {"plain",       "two words", "",         "quote\"inside", "trailing\\",
                                         "dir\\ with\\", "\\\\\"x",   "tab\there", "\xc3\xa9t\xc3\xa9"};
  std::vector<std::string> argv = {"args"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunProgram(Ctx::Background(), Standin(argv), 30s);
  ASSERT_TRUE(r) << r.error().text();
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(r->out, want);
  EXPECT_EQ(r->err, "to stderr\n");
  EXPECT_EQ(r->exit_code, 7);
}

TEST(WinChildProcess, RunProgramEndsAChildThatOutlastsItsTimeOrItsContext) {
  auto started = std::chrono::steady_clock::now();
  auto r = RunProgram(Ctx::Background(), Standin({"sleep", "20000"}), 300ms);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("timed out after 300 ms"), std::string::npos) << r.error().text();

  Ctx ctx = Ctx::WithCancel(Ctx::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  r = RunProgram(ctx, Standin({"sleep", "20000"}), 30s);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrCanceled)) << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  auto missing = RunProgram(Ctx::Background(), ChildCommand{testing::StandinPath(L"none.exe"), {}}, 5s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind("start ", 0), 0u) << missing.error().text();
}

TEST(WinChildProcess, AStartedChildAnnouncesAndStopsAtTheEndOfItsInput) {
  auto c = StartChild(Standin({"announce"}));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_GT((*c)->Pid(), 0);
  std::string out;
  char buf[64];
  while (out.find('\n') == std::string::npos) {
    auto n = (*c)->ReadOutput(buf);
    ASSERT_TRUE(n && *n > 0);
    out.append(buf, *n);
  }
  EXPECT_EQ(out, "ready\n");
  (*c)->CloseInput();
  (*c)->CloseInput();
  for (;;) {
    auto n = (*c)->ReadOutput(buf);
    ASSERT_TRUE(n) << n.error().text();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  EXPECT_EQ(out, "ready\nbye\n");
  auto code = (*c)->Wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 3);
}

TEST(WinChildProcess, InterruptEndsAReadAndKillEndsTheChild) {
  auto c = StartChild(Standin({"sleep", "20000"}));
  ASSERT_TRUE(c) << c.error().text();
  std::thread interrupter([&] {
    std::this_thread::sleep_for(100ms);
    (*c)->InterruptRead();
  });
  char buf[16];
  auto n = (*c)->ReadOutput(buf);
  interrupter.join();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(*(*c)->ReadOutput(buf), 0u);  // and every read after it

  auto waiter = OpenProcessForWait((*c)->Pid());
  ASSERT_TRUE(waiter) << waiter.error().text();
  EXPECT_FALSE((*waiter)->WaitFor(50ms));
  (*c)->Kill();
  EXPECT_TRUE((*waiter)->WaitFor(10s));
  EXPECT_TRUE((*c)->Wait());
  EXPECT_FALSE(OpenProcessForWait(0));
}

}  // namespace
}  // namespace ambertide::platform
