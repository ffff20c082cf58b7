// Threads for the local API's backend calls. A backend call may block for many seconds (platform calls, a
// hook check waiting for a gateway slot), so it never runs on an I/O thread. Threads are started when work
// waits and none is idle, up to a fixed maximum, so a flood of requests queues instead of creating threads
// without bound; a thread that stays idle for a while ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace ambertide::localapi {

class BlockingPool {
 public:
  BlockingPool(size_t min_threads, size_t max_threads, std::chrono::milliseconds idle_timeout);
  // Queued work still runs; the threads end when the queue is empty.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs fn on a pool thread; fn must not throw.
  void Submit(std::move_only_function<void()> fn);

  // The process's pool for backend calls: 64 threads at most, 2 kept, others end after 30 s idle.
  static BlockingPool& Shared();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ambertide::localapi
