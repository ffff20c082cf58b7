#include "base/wake_slot.h"

namespace ambertide {

bool WakeSlot::TryPut() {
  {
    std::lock_guard lock(mu_);
    if (pending_) return false;
    pending_ = true;
  }
  cv_.notify_all();
  return true;
}

WakeSlot::Woken WakeSlot::Wait(const Ctx& ctx, std::chrono::steady_clock::duration timeout) {
  // Registered before taking mu_: on a context that is already cancelled the callback runs right here.
  // Taking mu_ in the callback orders the notification after a waiter's check of ctx.
  CancelRegistration reg = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  cv_.wait_until(lock, deadline, [&] { return pending_ || ctx.Done(); });
  if (ctx.Done()) return Woken::kCanceled;
  if (pending_) {
    pending_ = false;
    return Woken::kEntry;
  }
  return Woken::kElapsed;
}

}  // namespace ambertide
