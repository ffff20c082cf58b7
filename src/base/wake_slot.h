// A wake-up slot: room for one entry, filled without blocking by whoever wants a waiting task to act now,
// emptied by that task while it waits for its next period. An entry put while one is already waiting is
// dropped: one round of the task answers both. The heartbeat and the update loop wait on one each.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/ctx.h"

namespace ambertide {

class WakeSlot {
 public:
  enum class Woken { kEntry, kElapsed, kCanceled };

  virtual ~WakeSlot() = default;

  // Puts an entry unless one is waiting; never blocks. True when this call put it.
  bool TryPut();

  // Blocks until an entry is there (and takes it), the timeout passes, or ctx is cancelled; cancellation
  // wins over a waiting entry. Virtual so that tests of a waiting task can stand in for the clock.
  virtual Woken Wait(const Ctx& ctx, std::chrono::steady_clock::duration timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

}  // namespace ambertide
