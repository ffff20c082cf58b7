#include "events/buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace ambertide::events {
namespace {

using namespace std::chrono_literals;

const SystemTime kT0 = *ParseRFC3339("2026-03-01T12:00:00Z");

Event At(std::string id, SystemTime t) {
  Event e;
  e.id = std::move(id);
  e.occurred_at = t;
  e.kind = "blocked";
  return e;
}

std::vector<int64_t> Seqs(const std::vector<Event>& events) {
  std::vector<int64_t> out;
  for (const auto& e : events) out.push_back(e.seq);
  return out;
}

class BufferTest : public ::testing::Test {
 protected:
  SystemTime now_ = kT0;
  Buffer buffer_{[this] { return now_; }};
};

TEST_F(BufferTest, NumbersEventsAndDropsRepeatedIdentifiers) {
  Event in = At("a", kT0);
  in.seq = 99;  // the platform's number is replaced
  auto [stored, added] = buffer_.Add(in);
  EXPECT_TRUE(added);
  EXPECT_EQ(stored.seq, 1);
  EXPECT_FALSE(buffer_.Add(At("a", kT0)).second);
  EXPECT_TRUE(buffer_.Add(At("b", kT0)).second);
  // The empty identifier is an identifier too.
  EXPECT_TRUE(buffer_.Add(At("", kT0)).second);
  EXPECT_FALSE(buffer_.Add(At("", kT0)).second);
  auto page = buffer_.Since(0);
  EXPECT_EQ(Seqs(page.events), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(page.seq, 3);
}

TEST_F(BufferTest, KeepsTheLastFiftyAndForgetsTheIdentifiersOfThoseDropped) {
  for (int i = 1; i <= 51; ++i) ASSERT_TRUE(buffer_.Add(At("e" + std::to_string(i), kT0)).second);
  auto page = buffer_.Since(0);
  ASSERT_EQ(page.events.size(), kBufferSize);
  EXPECT_EQ(page.events.front().id, "e2");
  EXPECT_EQ(page.events.back().seq, 51);
  EXPECT_FALSE(buffer_.Find(1));
  // The first event's identifier left with it, so it can be stored again; e2 is still there.
  EXPECT_FALSE(buffer_.Add(At("e2", kT0)).second);
  auto [again, added] = buffer_.Add(At("e1", kT0));
  EXPECT_TRUE(added);
  EXPECT_EQ(again.seq, 52);
}

TEST_F(BufferTest, SinceAndFindSeeOnlyTheLastTenMinutes) {
  buffer_.Add(At("old", kT0 - 11min));
  buffer_.Add(At("edge", kT0 - 10min));
  buffer_.Add(At("new", kT0 - 1s));
  buffer_.Add(At("future", kT0 + 1h));

  auto none = buffer_.Since(-1);
  EXPECT_TRUE(none.events.empty());
  EXPECT_EQ(none.seq, 4);
  EXPECT_EQ(Seqs(buffer_.Since(0).events), (std::vector<int64_t>{2, 3, 4}));
  EXPECT_EQ(Seqs(buffer_.Since(2).events), (std::vector<int64_t>{3, 4}));
  EXPECT_TRUE(buffer_.Since(4).events.empty());

  EXPECT_FALSE(buffer_.Find(1));  // still in the buffer, but 11 minutes old
  ASSERT_TRUE(buffer_.Find(3));
  EXPECT_EQ(buffer_.Find(3)->id, "new");
  EXPECT_FALSE(buffer_.Find(0));
  EXPECT_FALSE(buffer_.Find(-2));
  EXPECT_FALSE(buffer_.Find(5));

  now_ += 1s;  // "edge" is now over ten minutes old
  EXPECT_EQ(Seqs(buffer_.Since(0).events), (std::vector<int64_t>{3, 4}));
}

TEST(RecentTest, Boundaries) {
  EXPECT_TRUE(Recent(At("x", kT0 - 600s), kT0));
  EXPECT_FALSE(Recent(At("x", kT0 - 600s - 1ns), kT0));
  EXPECT_TRUE(Recent(At("x", kT0 + 24h), kT0));
}

}  // namespace
}  // namespace ambertide::events
