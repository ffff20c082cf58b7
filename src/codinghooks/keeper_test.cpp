#include "codinghooks/keeper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json_writer.h"
#include "codinghooks/testing/test_home.h"
#include "platform/testing/test_env.h"

namespace ambertide::codinghooks {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;
using testing::TestHome;
using testing::WriteAll;

constexpr const char* kAgent = "/opt/ambertide/ambertide-agent";

Spec Enforce(std::vector<std::string> tools) {
  return {.Mode = "enforce", .Tools = std::move(tools), .Agent = kAgent, .FailClosed = true};
}

struct Fixture {
  TestHome dir;
  TestHome ana;
  TestHome bo;
  std::vector<std::string> lines;
  std::mutex mu;
  std::atomic<int> applies{0};
  std::atomic<int> tampers{0};
  std::function<Result<Results>(const User&, const Spec&)> apply = [](const User& u, const Spec& s) {
    return Result<Results>(Apply(u.Home, s));
  };
  std::function<bool(const User&)> reachable;

  Keeper Make() {
    Keeper::Options o;
    o.Dir = dir.path();
    o.Users = [this] {
      UsersResult r;
      r.users.push_back({.Name = "ana", .UID = 1001, .GID = 1001, .Home = ana.path()});
      r.users.push_back({.Name = "bo", .UID = 1002, .GID = 1002, .Home = bo.path()});
      return r;
    };
    o.Apply = [this](const Ctx&, const User& u, const Spec& s) {
      ++applies;
      return apply(u, s);
    };
    o.OnTamper = [this] { ++tampers; };
    o.Reachable = reachable;
    o.Log = Logger([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
    return Keeper(std::move(o));
  }

  int Count(std::string_view msg) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& l : lines) n += l.find("\"msg\":\"" + std::string(msg) + "\"") != std::string::npos;
    return n;
  }
};

TEST(KeeperTest, InstallsForEveryUserAndRecordsTheState) {
  Fixture f;
  Keeper k = f.Make();
  EXPECT_FALSE(k.Status());
  StatusMap st = k.Sync(Ctx::Background(), Enforce({"claude_code", "copilot"}));
  EXPECT_EQ(
      st, (StatusMap{
              {"claude_code", "installed"}, {"codex", "off"}, {"copilot", "installed"}, {"cursor", "off"}}));
  EXPECT_EQ(k.Status(), st);
  State state = LoadState(f.dir.path());
  ASSERT_EQ(state.size(), 4u);
  EXPECT_EQ(state[StateKey(f.ana.path(), "claude_code")], Command(Enforce({}), "claude_code"));
  std::string text = ReadAll(f.dir.path() / kStateFile);
  std::string home = json::QuoteString(f.ana.path().string());
  EXPECT_NE(text.find(home.substr(0, home.size() - 1) + "\\u0000claude_code"), std::string::npos) << text;
  if (platform::testing::kHasModeBits) {
    EXPECT_EQ(fs::status(f.dir.path() / kStateFile).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(f.tampers, 0);
  EXPECT_EQ(f.Count("coding_hooks_restored"), 0);
}

TEST(KeeperTest, RestoringARemovedEntryIsARepair) {
  Fixture f;
  Keeper k = f.Make();
  Spec spec = Enforce({"codex"});
  k.Sync(Ctx::Background(), spec);
  fs::path file = File(f.bo.path(), "codex");
  WriteAll(file, "{\"hooks\": {}}");  // the user removed the agent's entries
  EXPECT_EQ(k.Sync(Ctx::Background(), spec)["codex"], "installed");
  EXPECT_EQ(f.tampers, 1);
  EXPECT_EQ(f.Count("coding_hooks_restored"), 1);
  EXPECT_NE(ReadAll(file).find("ambertide-managed"), std::string::npos);
  // An update (another fail mode) is not a repair.
  spec.FailClosed = false;
  k.Sync(Ctx::Background(), spec);
  EXPECT_EQ(f.tampers, 1);
}

TEST(KeeperTest, NothingWantedAndNothingRecordedStartsNoApply) {
  Fixture f;
  Keeper k = f.Make();
  StatusMap st = k.Sync(Ctx::Background(), Spec{.Mode = "monitor", .Tools = {}, .Agent = kAgent});
  EXPECT_EQ(st, (StatusMap{{"claude_code", "off"}, {"codex", "off"}, {"cursor", "off"}}));
  EXPECT_EQ(f.applies, 0);
}

TEST(KeeperTest, RemoveAllTakesEverythingOut) {
  Fixture f;
  Keeper k = f.Make();
  k.Sync(Ctx::Background(), Enforce({"claude_code", "codex", "cursor", "copilot"}));
  ASSERT_TRUE(fs::exists(f.dir.path() / kStateFile));
  EXPECT_TRUE(k.RemoveAll(Ctx::Background(), kAgent));
  EXPECT_FALSE(fs::exists(f.dir.path() / kStateFile));
  EXPECT_FALSE(fs::exists(File(f.ana.path(), "copilot")));
  EXPECT_EQ(ReadAll(File(f.ana.path(), "codex")).find("ambertide-managed"), std::string::npos);
}

TEST(KeeperTest, FailedRemovalKeepsTheStateEntry) {
  Fixture f;
  Keeper k = f.Make();
  k.Sync(Ctx::Background(), Enforce({"codex"}));
  WriteAll(File(f.ana.path(), "codex"), "garbage");
  auto st = k.RemoveAll(Ctx::Background(), kAgent);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrHooksLeft));
  EXPECT_EQ(f.Count("coding_hooks_remove"), 1);
  State state = LoadState(f.dir.path());
  EXPECT_EQ(state.size(), 1u);
  EXPECT_TRUE(state.contains(StateKey(f.ana.path(), "codex")));
}

TEST(KeeperTest, PartialFailedAndApplyErrors) {
  Fixture f;
  f.apply = [&f](const User& u, const Spec& s) -> Result<Results> {
    if (u.Home == f.bo.path()) return Fail(kErrDeadlineExceeded);
    return Apply(u.Home, s);
  };
  Keeper k = f.Make();
  EXPECT_EQ(k.Sync(Ctx::Background(), Enforce({"cursor"}))["cursor"], "partial");
  EXPECT_NE(f.lines.back().find("\"error\":\"timeout\""), std::string::npos);
  f.apply = [](const User&, const Spec&) -> Result<Results> { return Fail(kErrUnreadableAnswer); };
  EXPECT_EQ(k.Sync(Ctx::Background(), Enforce({"cursor"}))["cursor"], "failed");
  EXPECT_NE(f.lines.back().find("\"error\":\"bad_answer\""), std::string::npos);
  // The entry recorded before stays while the user's process cannot answer.
  EXPECT_TRUE(LoadState(f.dir.path()).contains(StateKey(f.ana.path(), "cursor")));
}

TEST(KeeperTest, UnreachableUsersGetTheirEntriesRemoved) {
  Fixture f;
  Keeper k = f.Make();
  k.Sync(Ctx::Background(), Enforce({"codex"}));
  f.reachable = [&f](const User& u) { return u.Home != f.bo.path(); };
  Keeper k2 = f.Make();
  EXPECT_EQ(k2.Sync(Ctx::Background(), Enforce({"codex"}))["codex"], "partial");
  EXPECT_EQ(f.Count("coding_hooks_unreachable"), 1);
  EXPECT_EQ(ReadAll(File(f.bo.path(), "codex")).find("ambertide-managed"), std::string::npos);
  EXPECT_FALSE(LoadState(f.dir.path()).contains(StateKey(f.bo.path(), "codex")));
}

TEST(KeeperTest, RunSyncsAtOnceAndOnWake) {
  Fixture f;
  Keeper k = f.Make();
  std::atomic<int> specs{0};
  std::mutex mu;
  std::condition_variable cv;
  auto spec = [&] {
    {
      std::lock_guard lock(mu);
      ++specs;
    }
    cv.notify_all();
    return Enforce({"codex"});
  };
  Ctx ctx = Ctx::WithCancel(Ctx::Background());
  std::thread runner([&] { k.Run(ctx, spec, std::chrono::hours(1)); });
  auto wait_for = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return specs >= n; });
  };
  EXPECT_TRUE(wait_for(1));
  k.Wake();
  EXPECT_TRUE(wait_for(2));
  ctx.Cancel();
  runner.join();
  EXPECT_EQ(k.Status()->at("codex"), "installed");
}

TEST(KeeperTest, EntriesAreRecordedBeforeTheyAreWritten) {
  Fixture f;
  std::vector<size_t> seen;
  f.apply = [&f, &seen](const User& u, const Spec& s) -> Result<Results> {
    seen.push_back(LoadState(f.dir.path()).size());
    return Apply(u.Home, s);
  };
  Keeper k = f.Make();
  k.Sync(Ctx::Background(), Enforce({"codex", "cursor"}));
  EXPECT_EQ(seen, (std::vector<size_t>{4, 4}));  // both users, both tools, before the first write
  // A sync that dies after writing leaves a record, so a later sync with nothing wanted still removes.
  Keeper after_crash = f.Make();
  EXPECT_EQ(after_crash.Sync(Ctx::Background(), Spec{.Agent = kAgent})["codex"], "off");
  EXPECT_EQ(ReadAll(File(f.ana.path(), "codex")).find("ambertide-managed"), std::string::npos);
}

TEST(KeeperTest, StateFileCodec) {
  State s = {{std::string("/home/a\0codex", 13), "cmd \"x\""}};
  auto back = DecodeState(EncodeState(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  EXPECT_FALSE(DecodeState("{\"installed\": []}"));
  EXPECT_FALSE(DecodeState("{\"installed\": {\"k\": 1}}"));
  EXPECT_TRUE(DecodeState("{}")->empty());
}

}  // namespace
}  // namespace ambertide::codinghooks
