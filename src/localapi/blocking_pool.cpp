#include "localapi/blocking_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace ambertide::localapi {

struct BlockingPool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::move_only_function<void()>> queue;
  size_t threads = 0;
  size_t idle = 0;
  size_t min_threads = 0;
  size_t max_threads = 1;
  std::chrono::milliseconds idle_timeout{0};
  bool stop = false;
};

namespace {

// Workers hold the state, not the pool: they may outlive it and finish the queue.
void Work(std::shared_ptr<BlockingPool::State> s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    if (!s->queue.empty()) {
      auto fn = std::move(s->queue.front());
      s->queue.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
      continue;
    }
    if (s->stop) break;
    ++s->idle;
    bool woke = s->cv.wait_for(lock, s->idle_timeout, [&] { return !s->queue.empty() || s->stop; });
    --s->idle;
    if (!woke && s->threads > s->min_threads) break;
  }
  --s->threads;
}

}  // namespace

BlockingPool::BlockingPool(size_t min_threads, size_t max_threads, std::chrono::milliseconds idle_timeout)
    : state_(std::make_shared<State>()) {
  state_->min_threads = min_threads;
  state_->max_threads = max_threads < 1 ? 1 : max_threads;
  state_->idle_timeout = idle_timeout;
}

BlockingPool::~BlockingPool() {
  std::lock_guard lock(state_->mu);
  state_->stop = true;
  state_->cv.notify_all();
}

void BlockingPool::Submit(std::move_only_function<void()> fn) {
  std::unique_lock lock(state_->mu);
  state_->queue.push_back(std::move(fn));
  // Every queued piece of work has an idle thread to wake, or a new thread is started for it.
  if (state_->idle >= state_->queue.size()) {
    state_->cv.notify_one();
    return;
  }
  if (state_->threads >= state_->max_threads) return;
  ++state_->threads;
  try {
    std::thread(Work, state_).detach();
  } catch (const std::system_error&) {
    --state_->threads;
    if (state_->threads > 0) return;
    // No thread at all can be made: run the work here rather than leave it waiting for ever.
    auto work = std::move(state_->queue.back());
    state_->queue.pop_back();
    lock.unlock();
    work();
  }
}

BlockingPool& BlockingPool::Shared() {
  static BlockingPool* const pool = new BlockingPool(2, 64, std::chrono::seconds(30));
  return *pool;
}

}  // namespace ambertide::localapi
