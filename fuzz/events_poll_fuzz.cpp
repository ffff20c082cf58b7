// The platform's answers to an events long poll, through the poller's own call: the first byte chooses the
// status (200, 404, 503 or another), the rest is the body. Whatever the platform sends, what the agent keeps
// of a 200 is clean: plain words for kind, identifier and keys, one plain line of bounded length for the
// app and the alternative, counts of at least 0.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/logger.h"
#include "events/buffer.h"
#include "events/poll_answer.h"
#include "events/poller.h"
#include "net/testing/fake_http_client.h"
#include "notice/messages.h"

#define EVENTS_FUZZ_CHECK(cond)                                                          \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

namespace {

using namespace ambertide;

bool Plain(std::string_view s, size_t max) { return notice::plain(s, max) == s; }

void CheckClean(const events::Event& e) {
  EVENTS_FUZZ_CHECK(!e.kind.empty() && e.kind.size() <= 64 && Plain(e.kind, 64));
  EVENTS_FUZZ_CHECK(e.kind.find(' ') == std::string::npos);
  EVENTS_FUZZ_CHECK(e.id.size() <= 200 && Plain(e.id, 200) && e.id.find(' ') == std::string::npos);
  EVENTS_FUZZ_CHECK(Plain(e.app, 100));
  EVENTS_FUZZ_CHECK(Plain(e.alternative, 500));
  EVENTS_FUZZ_CHECK(e.reason.empty() || Plain(e.reason, 64));
  EVENTS_FUZZ_CHECK(e.warn_id.empty() || e.warn_id.size() == 36);
  EVENTS_FUZZ_CHECK(e.files_blocked >= 0 && e.seq == 0);
  EVENTS_FUZZ_CHECK(e.categories.size() <= 32);
  for (const auto& c : e.categories) EVENTS_FUZZ_CHECK(!c.empty() && Plain(c, 64));
  auto counts = [](const std::vector<events::Count>& list) {
    EVENTS_FUZZ_CHECK(list.size() <= 32);
    for (const auto& c : list) {
      EVENTS_FUZZ_CHECK(!c.key.empty() && Plain(c.key, 64) && Plain(c.label, 100) && c.count >= 0);
    }
  };
  if (e.masked) counts(*e.masked);
  counts(e.rules);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const int kStatuses[] = {200, 404, 503, 500};
  int status = kStatuses[data[0] % std::size(kStatuses)];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  if (auto answer = events::DecodePollAnswer(body)) {
    EVENTS_FUZZ_CHECK(answer->cursor.size() <= events::kMaxCursorBytes);
    for (const auto& e : answer->events) CheckClean(e);
  }

  net::testing::FakeHttpClient http;
  http.Answer(status, body);
  events::Buffer buffer;
  events::Poller poller("https://platform.example", "at_fuzz", http, buffer, {},
                        Logger([](std::string_view) {}), [] {});
  auto got = poller.poll(Ctx::Background(), "c1");
  if (status != 200) EVENTS_FUZZ_CHECK(!got);
  if (status == 404 || status == 503) EVENTS_FUZZ_CHECK(Is(got.error(), events::kErrUnavailable));
  return 0;
}
