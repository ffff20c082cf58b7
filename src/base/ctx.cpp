#include "base/ctx.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace ambertide {

namespace {
// A deadline in the watcher's queue: when it falls due, and which context (in the order they were added).
using DeadlineKey = std::pair<Ctx::Clock::time_point, uint64_t>;
void ForgetDeadline(const DeadlineKey& key);
}  // namespace

struct Ctx::State : std::enable_shared_from_this<Ctx::State> {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // A context that goes away before its deadline leaves nothing behind in the watcher.
  ~State() {
    if (watched) ForgetDeadline(*watched);
  }

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // The callback being run by Cancel (0: none) and the thread running it.
  uint64_t running = 0;
  std::thread::id running_thread;
  CancelRegistration parent_reg;       // removes this child from its parent when it goes away
  std::optional<DeadlineKey> watched;  // this context's entry in the deadline watcher

  void Cancel(const Error& cause) {
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = cause;
    }
    cv.notify_all();
    // One callback at a time, each destroyed right after it ran, so that a registration that goes away
    // meanwhile can wait for its own callback (see CancelRegistration::Impl).
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu);
        if (callbacks.empty()) {
          running = 0;
          break;
        }
        auto it = callbacks.begin();
        running = it->first;
        running_thread = std::this_thread::get_id();
        fn = std::move(it->second);
        callbacks.erase(it);
      }
      fn();
      fn = nullptr;
      {
        std::lock_guard lock(mu);
        running = 0;
      }
      cv.notify_all();
    }
  }
};

struct CancelRegistration::Impl {
  std::weak_ptr<Ctx::State> state;
  uint64_t id = 0;
  // Once this returns the callback will not run, and is not running on another thread: whatever it uses
  // may go away (a socket, the io_context it posts to).
  ~Impl() {
    if (auto s = state.lock()) {
      std::unique_lock lock(s->mu);
      s->callbacks.erase(id);
      s->cv.wait(lock, [&] { return s->running != id || s->running_thread == std::this_thread::get_id(); });
    }
  }
};

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  impl_ = std::move(other.impl_);
  return *this;
}
CancelRegistration::~CancelRegistration() = default;
void CancelRegistration::Reset() { impl_.reset(); }

namespace {

// One thread fires every deadline; contexts that went away are skipped.
class DeadlineWatcher {
 public:
  static DeadlineWatcher& Get() {
    // Leaked on purpose: contexts may fire during static destruction.
    static DeadlineWatcher* w = new DeadlineWatcher();
    return *w;
  }

  DeadlineKey Add(Ctx::Clock::time_point when, std::weak_ptr<Ctx::State> s) {
    bool earliest;
    DeadlineKey key;
    {
      std::lock_guard lock(mu_);
      key = {when, next_id_++};
      auto it = queue_.emplace(key, std::move(s)).first;
      earliest = it == queue_.begin();
      if (!started_) {
        started_ = true;
        std::thread([this] { Loop(); }).detach();
      }
    }
    // The watcher sleeps until the earliest deadline; a later one needs no wake-up (every tunnel adds one).
    if (earliest) cv_.notify_one();
    return key;
  }

  // No wake-up: at worst the watcher wakes for a deadline that is gone and finds the next.
  void Remove(const DeadlineKey& key) {
    std::lock_guard lock(mu_);
    queue_.erase(key);
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      // A copy: the entry may be removed while the watcher waits for it.
      const Ctx::Clock::time_point due = it->first.first;
      if (Ctx::Clock::now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      auto weak = std::move(it->second);
      queue_.erase(it);
      lock.unlock();
      if (auto s = weak.lock()) s->Cancel(kErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<DeadlineKey, std::weak_ptr<Ctx::State>> queue_;
  uint64_t next_id_ = 1;
  bool started_ = false;
};

void ForgetDeadline(const DeadlineKey& key) { DeadlineWatcher::Get().Remove(key); }

}  // namespace

Ctx Ctx::Background() { return Ctx(std::make_shared<State>()); }

Ctx Ctx::WithCancel(const Ctx& parent) {
  // Not make_shared: the deadline watcher's weak reference would keep the whole state allocated until the
  // deadline, long after a finished request let go of it.
  std::shared_ptr<State> child(new State());
  {
    std::lock_guard lock(parent.state_->mu);
    child->deadline = parent.state_->deadline;
  }
  std::weak_ptr<State> weak = child;
  child->parent_reg = parent.OnCancel([weak, parent_state = std::weak_ptr<State>(parent.state_)] {
    auto c = weak.lock();
    auto p = parent_state.lock();
    if (!c) return;
    Error cause = kErrCanceled;
    if (p) {
      std::lock_guard lock(p->mu);
      if (p->err) cause = *p->err;
    }
    c->Cancel(cause);
  });
  return Ctx(std::move(child));
}

Ctx Ctx::WithDeadline(const Ctx& parent, Clock::time_point deadline) {
  Ctx c = WithCancel(parent);
  {
    std::lock_guard lock(c.state_->mu);
    if (c.state_->deadline && *c.state_->deadline <= deadline) return c;
    c.state_->deadline = deadline;
  }
  if (Clock::now() >= deadline) {
    c.state_->Cancel(kErrDeadlineExceeded);
  } else {
    DeadlineKey key = DeadlineWatcher::Get().Add(deadline, c.state_);
    std::lock_guard lock(c.state_->mu);
    c.state_->watched = key;
  }
  return c;
}

Ctx Ctx::WithTimeout(const Ctx& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

void Ctx::Cancel(Error cause) const { state_->Cancel(cause); }

bool Ctx::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->err.has_value();
}

std::optional<Error> Ctx::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Ctx::Clock::time_point> Ctx::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

CancelRegistration Ctx::OnCancel(std::function<void()> fn) const {
  CancelRegistration reg;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      reg.impl_ = std::make_shared<CancelRegistration::Impl>();
      reg.impl_->state = state_;
      reg.impl_->id = id;
      return reg;
    }
  }
  fn();
  return reg;
}

void Ctx::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->err.has_value(); });
}

bool Ctx::WaitFor(Clock::duration d) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->err.has_value(); });
}

}  // namespace ambertide
