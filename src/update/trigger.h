// The update trigger: a queue with room for one entry, filled without blocking (the local API's
// "check_update"), emptied by the update loop while it waits for its next check. A trigger while one is
// already waiting is dropped: one check answers both.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/ctx.h"

namespace ambertide::update {

class Trigger {
 public:
  enum class Woken { kEntry, kElapsed, kCanceled };

  // Puts an entry unless one is waiting; never blocks. True when this call put it.
  bool TryPut();

  // Blocks until an entry is there (and takes it), the timeout passes, or ctx is cancelled; cancellation
  // wins over a waiting entry.
  Woken Wait(const Ctx& ctx, std::chrono::steady_clock::duration timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

}  // namespace ambertide::update
