#include "events/buffer.h"

namespace ambertide::events {

bool Recent(const Event& e, SystemTime now) { return now - e.occurred_at <= kRecentWindow; }

Buffer::Buffer(Clock now) : now_(std::move(now)) {}

SystemTime Buffer::Now() const { return now_ ? now_() : std::chrono::system_clock::now(); }

std::pair<Event, bool> Buffer::Add(Event e) {
  std::lock_guard lock(mu_);
  if (seen_.contains(e.id)) return {std::move(e), false};
  e.seq = ++seq_;
  seen_.insert(e.id);
  events_.push_back(e);
  if (events_.size() > kBufferSize) {
    seen_.erase(events_.front().id);
    events_.pop_front();
  }
  return {std::move(e), true};
}

Buffer::Page Buffer::Since(int64_t after) const {
  SystemTime now = Now();
  std::lock_guard lock(mu_);
  Page page{.events = {}, .seq = seq_};
  if (after < 0) return page;
  for (const auto& e : events_) {
    if (e.seq > after && Recent(e, now)) page.events.push_back(e);
  }
  return page;
}

std::optional<Event> Buffer::Find(int64_t seq) const {
  if (seq <= 0) return std::nullopt;
  for (auto& e : Since(seq - 1).events) {
    if (e.seq == seq) return std::move(e);
  }
  return std::nullopt;
}

}  // namespace ambertide::events
