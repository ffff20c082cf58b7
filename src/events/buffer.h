// The activity event buffer: the last 50 events (from the platform's long poll and from the agent itself),
// numbered in the order they were stored, each identifier at most once. Readers ask for the events after a
// number they already saw and only receive those of the last 10 minutes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "events/event.h"

namespace ambertide::events {

inline constexpr size_t kBufferSize = 50;
// Events older than this are no longer handed out (and the poller does not store them).
inline constexpr std::chrono::seconds kRecentWindow{600};

// Whether e occurred at most kRecentWindow before now; an event dated in the future always is.
bool Recent(const Event& e, SystemTime now);

class Buffer {
 public:
  using Clock = std::function<SystemTime()>;

  // An empty clock means the system clock.
  explicit Buffer(Clock now = {});
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Stores e with the next number unless an event with its identifier is in the buffer (the empty
  // identifier counts as one). Returns the stored event and true, or e unchanged and false.
  std::pair<Event, bool> Add(Event e);

  struct Page {
    std::vector<Event> events;  // oldest first
    int64_t seq = 0;            // the last number given out
  };
  // The recent events numbered after `after`; none for a negative `after` (a reader learning the cursor).
  Page Since(int64_t after) const;

  // The recent event with that number; none for a number of 0 or less.
  std::optional<Event> Find(int64_t seq) const;

  SystemTime Now() const;

 private:
  Clock now_;
  mutable std::mutex mu_;
  int64_t seq_ = 0;
  std::deque<Event> events_;
  std::set<std::string, std::less<>> seen_;
};

}  // namespace ambertide::events
