#include "events/poll_answer.h"

#include <algorithm>
#include <boost/json/value.hpp>

#include "base/json_read.h"
#include "events/event_json.h"
#include "notice/messages.h"
#include "warn/client.h"

namespace ambertide::events {

namespace bj = boost::json;

namespace {

constexpr size_t kMaxID = 200;
constexpr size_t kMaxWord = 64;
constexpr size_t kMaxApp = 100;
constexpr size_t kMaxAlternative = 500;
constexpr size_t kMaxLabel = 100;
constexpr size_t kMaxList = 32;

// One printable word (no white space, no control or format characters) of 1..max bytes.
bool Word(std::string_view s, size_t max) {
  return !s.empty() && s.size() <= max && s.find(' ') == std::string_view::npos && notice::plain(s, max) == s;
}

void CleanCounts(std::vector<Count>* counts) {
  std::erase_if(*counts, [](const Count& c) { return !Word(c.key, kMaxWord); });
  if (counts->size() > kMaxList) counts->resize(kMaxList);
  for (auto& c : *counts) {
    c.label = notice::plain(c.label, kMaxLabel);
    c.count = std::max<int64_t>(c.count, 0);
  }
}

}  // namespace

std::optional<Event> CleanPlatformEvent(Event e) {
  if (!Word(e.kind, kMaxWord)) return std::nullopt;
  if (!e.id.empty() && !Word(e.id, kMaxID)) return std::nullopt;
  e.seq = 0;
  e.app = notice::plain(e.app, kMaxApp);
  e.alternative = notice::plain(e.alternative, kMaxAlternative);
  if (!e.reason.empty() && !Word(e.reason, kMaxWord)) e.reason.clear();
  if (!e.warn_id.empty() && !warn::ValidID(e.warn_id)) e.warn_id.clear();
  std::erase_if(e.categories, [](const std::string& c) { return !Word(c, kMaxWord); });
  if (e.categories.size() > kMaxList) e.categories.resize(kMaxList);
  if (e.masked) CleanCounts(&*e.masked);
  CleanCounts(&e.rules);
  e.files_blocked = std::max<int64_t>(e.files_blocked, 0);
  return e;
}

Result<PollAnswer> DecodePollAnswer(std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return Fail(v.error().Wrap("events: unreadable answer"));
  std::vector<Event> events;
  std::string cursor;
  json::ObjectDecoder d;
  d.Custom("events", [&events](const bj::value& list) -> Status {
     if (!list.is_array()) return Fail(json::TypeError(list, "events", "array"));
     events.reserve(list.get_array().size());
     for (const auto& item : list.get_array()) {
       Event e;
       if (auto st = DecodeEvent(item, &e); !st) return Fail(st.error().Wrap("events"));
       events.push_back(std::move(e));
     }
     return Ok();
   }).String("cursor", &cursor);
  if (auto st = d.Decode(*v, {.allow_unknown = true}); !st)
    return Fail(st.error().Wrap("events: unreadable answer"));
  if (!cursor.empty() && !Word(cursor, kMaxCursorBytes)) return Fail("events: unreadable answer: bad cursor");
  PollAnswer answer;
  answer.cursor = std::move(cursor);
  for (auto& e : events) {
    if (auto kept = CleanPlatformEvent(std::move(e))) answer.events.push_back(std::move(*kept));
  }
  return answer;
}

}  // namespace ambertide::events
