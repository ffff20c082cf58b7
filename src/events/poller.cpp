#include "events/poller.h"

#include <algorithm>

#include "base/strings.h"
#include "events/own_events.h"

namespace ambertide::events {

Poller::Poller(std::string server, std::string key, net::HttpClient& http, Buffer& buffer, AllowFn allow,
               Logger log, ControlFn on_control)
    : server_(std::move(server)),
      key_(std::move(key)),
      http_(http),
      buffer_(buffer),
      allow_(std::move(allow)),
      log_(std::move(log)),
      on_control_(std::move(on_control)),
      wait_([](const Ctx& ctx, std::chrono::steady_clock::duration d) { return ctx.WaitFor(d); }),
      clock_([] { return std::chrono::steady_clock::now(); }) {
  while (server_.ends_with('/')) server_.pop_back();
}

std::string Poller::Query(std::string_view cursor) const {
  std::string q;
  auto add = [&q](std::string_view k, std::string_view v) {
    if (!q.empty()) q += '&';
    q.append(k).append("=").append(QueryEscape(v));
  };
  if (!cursor.empty()) add("after", cursor);
  if (on_control_) add("control", "1");
  if (!cursor.empty()) add("wait", kWaitSeconds);
  return q;
}

Result<PollAnswer> Poller::poll(const Ctx& ctx, std::string_view cursor) const {
  net::HttpRequest req;
  req.method = "GET";
  req.url = server_ + std::string(kEventsPath) + "?" + Query(cursor);
  req.headers = {{"Authorization", "Bearer " + key_}};
  // One byte more than allowed, so that an answer over the limit is told from one at it.
  req.limit = kMaxAnswerBytes + 1;
  req.timeout = kHttpTimeout;
  auto answer = http_.Do(ctx, req);
  if (!answer) return std::unexpected(answer.error().Wrap("events"));
  switch (answer->status) {
    case 200:
      if (answer->body.size() > kMaxAnswerBytes) return Fail("events: answer too large");
      return DecodePollAnswer(answer->body);
    case 404:
    case 503:
      return Fail(kErrUnavailable);
    default:
      return Fail("events: platform answered " + std::to_string(answer->status));
  }
}

void Poller::Take(PollAnswer& answer) {
  SystemTime now = buffer_.Now();
  for (auto& e : answer.events) {
    if (e.kind == kKindControl) {
      if (on_control_) on_control_();
      continue;
    }
    if (!Recent(e, now)) continue;
    if (allow_ && !allow_(e.kind)) continue;
    buffer_.Add(std::move(e));
  }
}

void Poller::Run(const Ctx& ctx) {
  std::string cursor;
  std::chrono::steady_clock::duration backoff = kFirstBackoff;
  while (!ctx.Done()) {
    auto started = clock_();
    bool held = !cursor.empty();
    auto answer = poll(ctx, cursor);
    if (!answer) {
      if (ctx.Done()) return;
      if (!Is(answer.error(), kErrUnavailable)) log_.Debug("events_poll", {{"error", answer.error()}});
      if (wait_(ctx, backoff)) return;
      cursor.clear();
      backoff = std::min<std::chrono::steady_clock::duration>(backoff * 2, kMaxBackoff);
      continue;
    }
    cursor = std::move(answer->cursor);
    bool empty = answer->events.empty();
    Take(*answer);
    backoff = kFirstBackoff;
    if (held && empty && clock_() - started < kEmptyPollPause) {
      if (wait_(ctx, kEmptyPollPause)) return;
    }
  }
}

}  // namespace ambertide::events
