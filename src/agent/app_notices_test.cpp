#include "agent/app_notices.h"

#include <gtest/gtest.h>

#include <vector>

namespace ambertide::agent {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  std::vector<events::Event> added;
  SystemTime clock = *ParseRFC3339("2026-12-15T10:00:00.25Z");
  bool allow_blocked = true;
  AppNotices Make() {
    return AppNotices({
        .add = [this](events::Event e) { added.push_back(std::move(e)); },
        .tolerated =
            [](std::string_view host) -> std::optional<policy::ToleratedApp> {
              if (host != "tolerated.example") return std::nullopt;
              return policy::ToleratedApp{.Key = "tol", .Name = "Tolerated AI"};
            },
        .allow = [this](std::string_view kind) { return kind != "blocked" || allow_blocked; },
        .now = [this] { return clock; },
        .local_date = [](SystemTime t) { return FormatRFC3339(t).substr(0, 10); },
    });
  }
};

TEST(AppNotices, BlockedAppOncePerMinutePerKey) {
  Fixture f;
  AppNotices n = f.Make();
  n.OnAppBlocked({.App = "Chat", .AppKey = "chat", .Alternative = "Use Internal"});
  f.clock += 30s;
  n.OnAppBlocked({.App = "Chat", .AppKey = "chat"});
  n.OnAppBlocked({.App = "Other"});  // no key: the name is the key
  f.clock += 31s;
  n.OnAppBlocked({.App = "Chat", .AppKey = "chat"});
  ASSERT_EQ(f.added.size(), 3u);
  EXPECT_EQ(f.added[0].id, "app-blocked:chat:2026-12-15T10:00:00.25Z");
  EXPECT_EQ(f.added[0].kind, "blocked");
  EXPECT_EQ(f.added[0].reason, "ai_app_blocked");
  EXPECT_EQ(f.added[0].alternative, "Use Internal");
  EXPECT_EQ(f.added[1].id, "app-blocked:Other:2026-12-15T10:00:30.25Z");
  EXPECT_EQ(f.added[2].id, "app-blocked:chat:2026-12-15T10:01:01.25Z");
}

TEST(AppNotices, ToleratedAppOnceADay) {
  Fixture f;
  AppNotices n = f.Make();
  n.OnTunnel("tolerated.example");
  n.OnTunnel("tolerated.example");
  n.OnTunnel("steered.example");
  f.clock += 24h;
  n.OnTunnel("tolerated.example");
  ASSERT_EQ(f.added.size(), 2u);
  EXPECT_EQ(f.added[0].id, "app-tolerated:tol:2026-12-15");
  EXPECT_EQ(f.added[0].kind, "notice");
  EXPECT_EQ(f.added[0].app, "Tolerated AI");
  EXPECT_EQ(f.added[1].id, "app-tolerated:tol:2026-12-16");
}

TEST(AppNotices, NothingWhenBlockedNoticesAreOff) {
  Fixture f;
  f.allow_blocked = false;
  AppNotices n = f.Make();
  n.OnAppBlocked({.App = "Chat"});
  n.OnTunnel("tolerated.example");
  EXPECT_TRUE(f.added.empty());
}

}  // namespace
}  // namespace ambertide::agent
