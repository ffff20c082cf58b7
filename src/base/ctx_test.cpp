#include "base/ctx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ambertide {
namespace {

using namespace std::chrono_literals;

// Long enough never to be reached in a passing test; only a broken cancellation waits this long.
constexpr auto kPatience = 10s;

TEST(CtxTest, BackgroundIsNeverDone) {
  Ctx bg = Ctx::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(CtxTest, ChildIsCancelledWithItsParentNotTheOtherWay) {
  Ctx root = Ctx::Background();
  Ctx parent = Ctx::WithCancel(root);
  Ctx child = Ctx::WithCancel(parent);
  Ctx grandchild = Ctx::WithCancel(child);
  Ctx sibling = Ctx::WithCancel(parent);

  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  parent.Cancel();
  EXPECT_TRUE(sibling.Done());
  EXPECT_FALSE(root.Done());
  ASSERT_TRUE(grandchild.Err());
  EXPECT_TRUE(Is(*grandchild.Err(), kErrCanceled));
  EXPECT_EQ(grandchild.Err()->text(), "context canceled");
}

TEST(CtxTest, FirstCauseIsKeptAndPassedDown) {
  Ctx parent = Ctx::WithCancel(Ctx::Background());
  Ctx child = Ctx::WithCancel(parent);
  static constexpr ErrorId kShutdown{"shutting down"};
  parent.Cancel(kShutdown);
  parent.Cancel(Error("second cause"));
  ASSERT_TRUE(parent.Err());
  EXPECT_TRUE(Is(*parent.Err(), kShutdown));
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(Is(*child.Err(), kShutdown));
  EXPECT_EQ(child.Err()->text(), "shutting down");

  // A child created after its parent was cancelled starts cancelled with the parent's cause.
  Ctx late = Ctx::WithCancel(parent);
  ASSERT_TRUE(late.Err());
  EXPECT_TRUE(Is(*late.Err(), kShutdown));
}

TEST(CtxTest, DeadlineFires) {
  Ctx ctx = Ctx::WithTimeout(Ctx::Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline());
  Ctx child = Ctx::WithCancel(ctx);
  EXPECT_EQ(child.Deadline(), ctx.Deadline()) << "children inherit the deadline";
  ASSERT_TRUE(child.WaitFor(kPatience));
  ASSERT_TRUE(ctx.Err());
  EXPECT_TRUE(Is(*ctx.Err(), kErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err()->text(), "context deadline exceeded");
  EXPECT_TRUE(Is(*child.Err(), kErrDeadlineExceeded));
}

TEST(CtxTest, ContextsThatGoAwayBeforeTheirDeadlinesLeaveTheOthersOnTime) {
  // The watcher is waiting for the earliest of these when it goes away; the rest still fire.
  std::vector<Ctx> kept;
  for (int round = 0; round < 20; ++round) {
    { Ctx gone = Ctx::WithTimeout(Ctx::Background(), 5ms); }
    std::this_thread::sleep_for(1ms);
    kept.push_back(Ctx::WithTimeout(Ctx::Background(), 10ms));
  }
  for (const Ctx& c : kept) {
    ASSERT_TRUE(c.WaitFor(kPatience));
    EXPECT_TRUE(Is(*c.Err(), kErrDeadlineExceeded));
  }
}

TEST(CtxTest, PastDeadlineIsDoneAtOnce) {
  Ctx ctx = Ctx::WithDeadline(Ctx::Background(), Ctx::Clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(*ctx.Err(), kErrDeadlineExceeded));
}

TEST(CtxTest, EarliestDeadlineWins) {
  Ctx parent = Ctx::WithTimeout(Ctx::Background(), 1h);
  Ctx later = Ctx::WithTimeout(parent, 2h);
  EXPECT_EQ(later.Deadline(), parent.Deadline());
  Ctx sooner = Ctx::WithTimeout(parent, 1min);
  ASSERT_TRUE(sooner.Deadline());
  EXPECT_LT(*sooner.Deadline(), *parent.Deadline());
  // Cancelling a child with a deadline cancels with the plain cause.
  sooner.Cancel();
  EXPECT_TRUE(Is(*sooner.Err(), kErrCanceled));
  EXPECT_FALSE(parent.Done());
}

TEST(CtxTest, OnCancelRunsOnceOnCancel) {
  Ctx ctx = Ctx::WithCancel(Ctx::Background());
  int calls = 0;
  auto reg = ctx.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls, 0);
  ctx.Cancel();
  EXPECT_EQ(calls, 1);
  ctx.Cancel();
  EXPECT_EQ(calls, 1);
}

TEST(CtxTest, OnCancelAfterCancelRunsAtOnce) {
  Ctx ctx = Ctx::WithCancel(Ctx::Background());
  ctx.Cancel();
  int calls = 0;
  auto reg = ctx.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

TEST(CtxTest, RegistrationRemovedOnDestructionAndReset) {
  Ctx ctx = Ctx::WithCancel(Ctx::Background());
  int dropped = 0;
  int reset = 0;
  int moved = 0;
  int kept = 0;
  {
    auto reg = ctx.OnCancel([&] { ++dropped; });
  }
  auto reg_reset = ctx.OnCancel([&] { ++reset; });
  reg_reset.Reset();
  CancelRegistration target = ctx.OnCancel([&] { ++moved; });
  target = ctx.OnCancel([&] { ++kept; });  // the first registration goes away with the assignment
  ctx.Cancel();
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(reset, 0);
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(kept, 1);
}

TEST(CtxTest, ChildOutlivedByParentAndParentOutlivedByChild) {
  // A child that goes away leaves nothing behind in its parent; a parent that goes away first does not
  // take the child's state with it. The sanitizer build checks the memory side of both.
  Ctx parent = Ctx::WithCancel(Ctx::Background());
  for (int i = 0; i < 100; ++i) {
    Ctx child = Ctx::WithTimeout(parent, 1h);
  }
  std::optional<Ctx> orphan;
  {
    Ctx short_lived = Ctx::WithCancel(Ctx::Background());
    orphan = Ctx::WithCancel(short_lived);
  }
  EXPECT_FALSE(orphan->Done());
  orphan->Cancel();
  EXPECT_TRUE(orphan->Done());
  parent.Cancel();
}

TEST(CtxTest, WaitReturnsWhenCancelledFromAnotherThread) {
  Ctx ctx = Ctx::WithCancel(Ctx::Background());
  std::atomic<bool> ran{false};
  auto reg = ctx.OnCancel([&] { ran = true; });
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(10ms);
    ctx.Cancel();
  });
  ctx.Wait();
  canceller.join();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(ctx.WaitFor(0ms));
}

}  // namespace
}  // namespace ambertide
