#include "tray/entry/entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/json_read.h"

namespace ambertide::tray::entry {
namespace {

using ::testing::HasSubstr;

TEST(EntryTest, ParsesFlagsAndAnswersUsageErrorsWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> exit;
    Flags want;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt, {}},
      {{"-window", "notice", "-event", "ambertide-tray:notice?event=12"},
       std::nullopt,
       {.window = "notice", .event = "ambertide-tray:notice?event=12"}},
      {{"-window=popover", "-hidden"}, std::nullopt, {.window = "popover", .hidden = true}},
      {{"-version", "-status"}, std::nullopt, {.version = true, .status = true}},
      {{"-test-notification"}, std::nullopt, {.test_notification = true}},
      {{"-nope"}, kExitUsage, {}},
      {{"-hidden=maybe"}, kExitUsage, {}},
      {{"-window"}, kExitUsage, {}},
      {{"-h"}, kExitOk, {}},
      {{"-help"}, kExitOk, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream err;
    Parsed p = ParseFlags(c.args, err);
    EXPECT_EQ(p.exit_code, c.exit);
    if (c.exit) {
      EXPECT_THAT(err.str(), HasSubstr("-test-notification"));
      EXPECT_THAT(err.str(), HasSubstr("open a window: popover, details, report, signin, notice or warn"));
      continue;
    }
    EXPECT_EQ(p.flags.window, c.want.window);
    EXPECT_EQ(p.flags.event, c.want.event);
    EXPECT_EQ(p.flags.hidden, c.want.hidden);
    EXPECT_EQ(p.flags.version, c.want.version);
    EXPECT_EQ(p.flags.status, c.want.status);
    EXPECT_EQ(p.flags.test_notification, c.want.test_notification);
    EXPECT_EQ(err.str(), "");
  }
}

TEST(EntryTest, WindowModesLocksAndTitles) {
  struct Case {
    std::string mode;
    int width, height;
    std::string lock, hidden_lock, title_en;
  };
  const std::vector<Case> cases = {
      {"popover", 400, 660, "window-popover", "window-popover-hidden", "Ambertide"},
      {"details", 760, 560, "window-details", "window-popover-hidden", "Ambertide details"},
      {"report", 500, 760, "window-report", "window-popover-hidden", "Report an issue"},
      {"signin", 440, 460, "window-signin", "window-popover-hidden", "Set up Ambertide"},
      {"notice", 440, 560, "window-notice", "window-popover-hidden", "What happened"},
      {"warn", 440, 520, "window-warn", "window-popover-hidden", "Confirm before sending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto m = FindMode(c.mode);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->width, c.width);
    EXPECT_EQ(m->height, c.height);
    EXPECT_EQ(WindowLockName(c.mode, false), c.lock);
    EXPECT_EQ(WindowLockName(c.mode, true), c.hidden_lock);
    EXPECT_EQ(WindowTitle(*m, "en"), c.title_en);
  }
  EXPECT_EQ(WindowTitle(*FindMode("popover"), "de"), "Ambertide") << "the popover's title is not translated";
  EXPECT_NE(WindowTitle(*FindMode("details"), "de"), "Ambertide details");
  EXPECT_FALSE(FindMode("Popover"));
  EXPECT_FALSE(FindMode(""));
}

TEST(EntryTest, StatusJSONIsIndentedWithActivityFirst) {
  app::Reply activity;
  activity.Activity = R"({"masked":2,"apps":[]})";
  view::View v;
  v.State = "protected";
  v.Icon = "protected";
  v.Lang = "en";
  std::string out = StatusJSON(activity, v);
  EXPECT_TRUE(out.starts_with("{\n  \"activity\": {\n    \"activity\": {\n      \"masked\": 2,")) << out;
  EXPECT_TRUE(out.ends_with("\n}\n"));
  auto doc = json::Parse(out);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->at("status").at("state").as_string(), "protected");
  EXPECT_EQ(StatusJSON({}, v).substr(0, 20), "{\n  \"activity\": {},\n");
}

}  // namespace
}  // namespace ambertide::tray::entry
