#include "tray/entry/window_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "base/json_read.h"

namespace ambertide::tray::entry {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(AppOperationsTest, AnswersThroughTheAppWithinTheCallersDeadline) {
  AppOperations ops;
  std::vector<std::string> asked;
  std::optional<Ctx::Clock::time_point> seen_deadline;
  ops.App().Call = [&](const Ctx& ctx, const localapi::Request& req) -> Result<boost::json::value> {
    asked.push_back(req.op);
    seen_deadline = ctx.Deadline();
    return Fail("dial: no agent");
  };
  auto deadline = std::chrono::steady_clock::now() + 30s;
  std::string status = ops.Handle(deadline, "status", "");
  auto doc = json::Parse(status);
  ASSERT_TRUE(doc && doc->is_object()) << status;
  EXPECT_EQ(doc->as_object().at("view").as_object().at("state").as_string(), "off");
  EXPECT_EQ(seen_deadline, deadline);
  EXPECT_EQ(ops.Handle(deadline, "no_such_op", "x"), "{}");
  EXPECT_EQ(ops.Handle(deadline, "activity", ""), "{}") << "an agent that is not running gives no note";
  EXPECT_THAT(asked, ElementsAre("status", "activity"));
}

TEST(AppOperationsTest, CloseReachesTheWindowWhenEverItIsAskedFor) {
  struct Case {
    std::string name;
    bool close_before_open;  // a termination signal while the engine starts
    std::string op;          // else this page operation, once the window is open
    int want_closes;
  };
  const std::vector<Case> cases = {
      {"signal before the window is open", true, "", 1},
      {"page's close", false, "close", 1},
      {"another window opened", false, "open_details", 1},
      {"no close", false, "status", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppOperations ops;
    ops.App().Call = [](const Ctx&, const localapi::Request&) -> Result<boost::json::value> {
      return Fail("no agent");
    };
    std::vector<std::string> opened;
    ops.App().Open = [&](std::string_view mode) -> Status {
      opened.emplace_back(mode);
      return Ok();
    };
    std::atomic<int> closes = 0;
    if (c.close_before_open) ops.Close();
    ops.SetClose([&] { ++closes; });
    if (!c.op.empty()) ops.Handle(std::chrono::steady_clock::now() + 30s, c.op, "");
    EXPECT_EQ(closes.load(), c.want_closes);
    EXPECT_EQ(opened,
              c.op == "open_details" ? std::vector<std::string>{"details"} : std::vector<std::string>{});
    // Once the window is gone its close is dropped: a late close does nothing.
    ops.SetClose(nullptr);
    ops.Close();
    EXPECT_EQ(closes.load(), c.want_closes);
  }
}

TEST(WindowProcessTest, UsageErrorsExitWithTwoBeforeAnythingStarts) {
  struct Case {
    Flags flags;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{.window = "Popover"}, "-window must be popover, details, report, signin, notice or warn\n"},
      {{.window = "details", .hidden = true}, "-hidden is only for -window popover\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    int code = WindowProcess(c.flags, "/nonexistent/pipe", "/nonexistent/tray", {}, log::TextLog());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(code, kExitUsage);
  }
}

}  // namespace
}  // namespace ambertide::tray::entry
