#include "localapi/protocol.h"

#include <gtest/gtest.h>

#include "localapi/backend.h"
#include "localapi/client.h"
#include "platform/testing/test_env.h"

namespace ambertide::localapi {
namespace {

using State = RequestReader::State;

// Feeds text in reads of the reader's own size, as the server does; stops at the first answer.
State FeedAll(RequestReader& r, std::string_view text) {
  while (!text.empty()) {
    size_t n = std::min(r.NextReadSize(), text.size());
    if (n == 0) return r.End();
    State s = r.Feed(text.substr(0, n));
    text.remove_prefix(n);
    if (s != State::kMore) return s;
  }
  return State::kMore;
}

struct Slots {
  int asked = 0;
  bool give = true;
  std::function<bool()> Taker() {
    return [this] {
      ++asked;
      return give;
    };
  }
};

TEST(RequestReader, ReturnsTheLineWithItsLineFeedAndDropsWhatFollows) {
  Slots slots;
  RequestReader r(slots.Taker());
  EXPECT_EQ(FeedAll(r, "{\"op\":\"status\"}\nmore"), State::kLine);
  EXPECT_EQ(r.line(), "{\"op\":\"status\"}\n");
  EXPECT_EQ(r.request_size(), 15u);
  EXPECT_EQ(slots.asked, 0);
}

TEST(RequestReader, TheEndOfTheStreamCompletesALineWithoutLineFeed) {
  Slots slots;
  RequestReader r(slots.Taker());
  EXPECT_EQ(FeedAll(r, "{\"op\":"), State::kMore);
  EXPECT_EQ(FeedAll(r, "\"status\"}"), State::kMore);
  EXPECT_EQ(r.End(), State::kLine);
  EXPECT_EQ(r.line(), "{\"op\":\"status\"}");

  RequestReader empty(slots.Taker());
  EXPECT_EQ(empty.End(), State::kNothing);
  RequestReader lf(slots.Taker());
  EXPECT_EQ(FeedAll(lf, "\n"), State::kLine);  // an empty line is a request (refused as bad_request)
}

TEST(RequestReader, TakesALargeSlotOnlyAbove32768Bytes) {
  Slots slots;
  RequestReader exact(slots.Taker());
  EXPECT_EQ(FeedAll(exact, std::string(kMaxRequest, 'a') + "\n"), State::kLine);
  EXPECT_EQ(slots.asked, 0);
  EXPECT_FALSE(exact.slot_taken());

  RequestReader over(slots.Taker());
  EXPECT_EQ(FeedAll(over, std::string(kMaxRequest + 1, 'a') + "\n"), State::kLine);
  EXPECT_EQ(slots.asked, 1);
  EXPECT_TRUE(over.slot_taken());
  EXPECT_EQ(over.request_size(), kMaxRequest + 1);

  // 5 MiB: one slot, asked once.
  RequestReader big(slots.Taker());
  EXPECT_EQ(FeedAll(big, std::string(5 << 20, 'a') + "\n"), State::kLine);
  EXPECT_EQ(slots.asked, 2);
  EXPECT_EQ(big.line().size(), (5u << 20) + 1);
}

TEST(RequestReader, WithoutASlotReadsTheLineToItsEndAndIsBusy) {
  Slots slots{.give = false};
  RequestReader r(slots.Taker());
  std::string body(100000, 'a');
  EXPECT_EQ(FeedAll(r, body), State::kMore);  // still reading after the refusal
  EXPECT_TRUE(r.line().empty());              // and keeping nothing of it
  EXPECT_EQ(FeedAll(r, "tail\n"), State::kBusy);
  EXPECT_EQ(slots.asked, 1);
  EXPECT_FALSE(r.slot_taken());

  RequestReader ended(slots.Taker());
  EXPECT_EQ(FeedAll(ended, body), State::kMore);
  EXPECT_EQ(ended.End(), State::kBusy);
}

TEST(RequestReader, EightMiBWithoutLineFeedIsTooLarge) {
  Slots slots;
  RequestReader r(slots.Taker());
  EXPECT_EQ(FeedAll(r, std::string(kMaxLine - 1, 'a')), State::kMore);
  EXPECT_EQ(r.NextReadSize(), 1u);
  EXPECT_EQ(FeedAll(r, "a"), State::kTooLarge);
  EXPECT_EQ(r.NextReadSize(), 0u);

  // A line feed as the last byte within the limit still completes the line.
  RequestReader edge(slots.Taker());
  EXPECT_EQ(FeedAll(edge, std::string(kMaxLine - 1, 'a') + "\n"), State::kLine);

  Slots none{.give = false};
  RequestReader busy(none.Taker());
  EXPECT_EQ(FeedAll(busy, std::string(kMaxLine, 'a')), State::kBusy);
}

TEST(Protocol, ValidUUIDIsTheAnchoredHexForm) {
  EXPECT_TRUE(ValidUUID("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_TRUE(ValidUUID("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  for (const char* bad : {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950e0",
                          "0f8fad5bd9cb-469f-a165-70867728950e-", "0g8fad5b-d9cb-469f-a165-70867728950e",
                          " 0f8fad5b-d9cb-469f-a165-70867728950", "{0f8fad5b-d9cb-469f-a165-7086772895}"}) {
    EXPECT_FALSE(ValidUUID(bad)) << bad;
  }
}

TEST(Protocol, RateWindows) {
  for (const char* op :
       {"enroll_sign_in", "sign_in_user", "sign_out_user", "pause", "warn_answer", "feedback"}) {
    EXPECT_EQ(RateWindow(op), std::chrono::seconds(2)) << op;
  }
  for (const char* op : {"trust_ca", "sync_policy", "check_update"}) {
    EXPECT_EQ(RateWindow(op), std::chrono::seconds(10)) << op;
  }
  for (const char* op : {"status", "activity", "events", "diagnostics", "bundle", "resume", "warn",
                         "hook_check", "report", "nope"}) {
    EXPECT_EQ(RateWindow(op), std::chrono::seconds(0)) << op;
  }
}

TEST(Protocol, PipeNameFollowsTheEnvironment) {
  platform::testing::ScopedEnv env("AMBERTIDE_AGENT_PIPE", std::nullopt);
  EXPECT_EQ(PipeName(), "\\\\.\\pipe\\ambertide-agent");
  env.Set("");
  EXPECT_EQ(PipeName(), "\\\\.\\pipe\\ambertide-agent");
  env.Set("/tmp/agent.sock");
  EXPECT_EQ(PipeName(), "/tmp/agent.sock");
}

TEST(Protocol, BackendErrorsMapToCodes) {
  EXPECT_EQ(CodeFor(RefusedError("locked")), "locked");
  EXPECT_EQ(CodeFor(RefusedError("locked").Wrap("pause").Wrap("backend")), "locked");
  EXPECT_EQ(CodeFor(RefusedError("not_managed")), "not_managed");
  EXPECT_EQ(CodeFor(Error(kErrNotManaged).Wrap("hook check")), "not_managed");
  EXPECT_EQ(CodeFor(Error(kErrDisabled)), "disabled");
  EXPECT_EQ(CodeFor(Error("platform unreachable")), "unavailable");
  EXPECT_EQ(CodeFor(Error(kErrDeadlineExceeded)), "unavailable");
}

TEST(Protocol, ErrorTexts) {
  EXPECT_EQ(RefusedError("invalid_code").text(), "localapi: refused: invalid_code");
  EXPECT_EQ(RefusedCode(Error("localapi: refused: x")), "");  // only a RefusedError carries a code
  EXPECT_EQ(Error(kErrNotManaged).text(), "localapi: not managed");
  EXPECT_EQ(Error(kErrDisabled).text(), "localapi: disabled by policy");
  EXPECT_EQ(CallError("locked").text(), "agent refused: locked");
  EXPECT_EQ(CallErrorCode(CallError("locked").Wrap("tray")), "locked");
  EXPECT_TRUE(IsCallError(CallError("")));
  EXPECT_FALSE(IsCallError(RefusedError("locked")));
  EXPECT_EQ(CallErrorCode(RefusedError("locked")), "");
}

}  // namespace
}  // namespace ambertide::localapi
