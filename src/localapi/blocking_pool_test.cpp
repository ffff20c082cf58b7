#include "localapi/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ambertide::localapi {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, RunsEverythingWithAtMostItsThreads) {
  BlockingPool pool(0, 4, 50ms);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0, done = 0;
  for (int i = 0; i < 40; ++i) {
    pool.Submit([&] {
      {
        std::lock_guard lock(mu);
        most = std::max(most, ++running);
      }
      std::this_thread::sleep_for(2ms);
      std::lock_guard lock(mu);
      --running;
      ++done;
      cv.notify_all();
    });
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return done == 40; }));
  EXPECT_LE(most, 4);
  EXPECT_GE(most, 2);  // work waiting is given threads of its own
}

TEST(BlockingPool, WorkThatBlocksDoesNotStopOtherWork) {
  BlockingPool pool(1, 8, 50ms);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) {
    pool.Submit([&] {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
      }
      ++done;
    });
  }
  std::atomic<bool> quick{false};
  pool.Submit([&] { quick = true; });
  for (int i = 0; i < 2000 && !quick; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(quick);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (int i = 0; i < 2000 && done < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(done, 3);
}

}  // namespace
}  // namespace ambertide::localapi
