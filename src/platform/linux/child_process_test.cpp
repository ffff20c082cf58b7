#include "platform/child_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace ambertide::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

ChildCommand Sh(std::string script) { return ChildCommand{"sh", {"-c", std::move(script)}}; }

std::string ReadAllOutput(ChildProcess& p) {
  std::string out;
  char buf[256];
  for (;;) {
    auto n = p.ReadOutput(buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(ChildProcessTest, ClosedInputEndsTheChildAndItsOutputAndCodeArrive) {
  auto p = StartChild(Sh("cat >/dev/null; echo stopped in order; exit 3"));
  ASSERT_TRUE(p) << p.error().text();
  (*p)->CloseInput();
  (*p)->CloseInput();  // a second close does nothing
  EXPECT_EQ(ReadAllOutput(**p), "stopped in order\n");
  auto code = (*p)->Wait();
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, 3);
  EXPECT_EQ((*p)->Wait().value_or(-2), 3) << "a second wait answers the same";
}

TEST(ChildProcessTest, ChildGetsDefaultSignalHandlingWhateverThisThreadBlocks) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto p = StartChild(Sh("kill -TERM $$; exit 0"));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ((*p)->Wait().value_or(-2), -1) << "the child's own SIGTERM must end it";
}

TEST(ChildProcessTest, TheChildInheritsNoDescriptorButItsStandardStreams) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // not close-on-exec, like the sockets of the I/O library
  std::string probe = "[ -e /proc/$$/fd/" + std::to_string(fds[1]) + " ] && echo leaked || echo clean";
  auto p = StartChild(Sh(probe));
  ASSERT_TRUE(p) << p.error().text();
  (*p)->CloseInput();
  EXPECT_EQ(ReadAllOutput(**p), "clean\n");
  EXPECT_EQ((*p)->Wait().value_or(-2), 0);
  auto r = RunProgram(Ctx::Background(), Sh(probe), 10s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "clean\n");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(ChildProcessTest, KillEndsAChildAndInterruptReleasesAReader) {
  auto p = StartChild(Sh("exec sleep 30"));
  ASSERT_TRUE(p) << p.error().text();
  std::thread reader([&] { EXPECT_EQ(ReadAllOutput(**p), ""); });
  (*p)->InterruptRead();
  reader.join();
  auto waiter = OpenProcessForWait((*p)->Pid());
  ASSERT_TRUE(waiter) << waiter.error().text();
  EXPECT_FALSE((*waiter)->WaitFor(50ms));
  (*p)->Kill();
  EXPECT_TRUE((*waiter)->WaitFor(10s));
  EXPECT_EQ((*p)->Wait().value_or(-2), -1);
  (*p)->Kill();  // after the wait: nothing happens
}

TEST(ChildProcessTest, StartFailureIsAnError) {
  auto p = StartChild(ChildCommand{"/nonexistent/ambertide-agent", {}});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "start /nonexistent/ambertide-agent: No such file or directory");
}

TEST(RunProgramTest, CapturesBothOutputsAndTheCode) {
  auto r = RunProgram(Ctx::Background(), Sh("echo out; echo err >&2; exit 4"), 10s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 4);
}

TEST(RunProgramTest, TimeoutAndCancellationEndTheProgram) {
  auto r = RunProgram(Ctx::Background(), Sh("exec sleep 30"), 100ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sh: timed out after 100 ms");
  Ctx ctx = Ctx::WithCancel(Ctx::Background());
  ctx.Cancel();
  r = RunProgram(ctx, Sh("exec sleep 30"), 10s);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("context canceled"));
}

}  // namespace
}  // namespace ambertide::platform
