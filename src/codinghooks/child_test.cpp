#include "codinghooks/child.h"

#include <gtest/gtest.h>

#include <sstream>

#include "codinghooks/testing/test_home.h"

namespace ambertide::codinghooks {
namespace {

using testing::TestHome;

Getenv NoEnv() {
  return [](std::string_view) { return std::optional<std::string>(); };
}

TEST(ChildTest, InputRoundTrip) {
  ChildIn in{"/home/ana maria",
             {.Mode = "enforce", .Tools = {"codex", "cursor"}, .Agent = "/opt/a", .FailClosed = true}};
  auto back = DecodeChildIn(EncodeChildIn(in));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->home, in.home);
  EXPECT_EQ(back->spec.Mode, "enforce");
  EXPECT_EQ(back->spec.Tools, in.spec.Tools);
  EXPECT_EQ(back->spec.Agent, "/opt/a");
  EXPECT_TRUE(back->spec.FailClosed);
}

TEST(ChildTest, ResultsCodec) {
  Results r = {{"codex", {"installed", true, ""}}, {"cursor", {"failed", false, "too_large"}}};
  EXPECT_EQ(
      EncodeResults(r),
      R"({"codex":{"state":"installed","changed":true},"cursor":{"state":"failed","error":"too_large"}})");
  auto back = DecodeResults(EncodeResults(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
  for (std::string_view bad :
       {"null", "[]", "{\"codex\": 1}", "{\"codex\": {\"state\": \"odd\"}}", "{", ""}) {
    EXPECT_FALSE(DecodeResults(bad)) << bad;
  }
}

TEST(ChildTest, ApplyMainAnswersWithOneResultPerTool) {
  TestHome home;
  ChildIn in{home.path().string(), {.Mode = "monitor", .Tools = {"codex"}, .Agent = "/opt/a"}};
  std::istringstream input(EncodeChildIn(in));
  std::ostringstream out, err;
  ASSERT_EQ(ApplyMain(input, out, err, NoEnv()), 0) << err.str();
  auto results = DecodeResults(out.str());
  ASSERT_TRUE(results);
  EXPECT_EQ(results->size(), 4u);
  EXPECT_EQ(results->at("codex"), (ToolResult{"installed", true, ""}));
  EXPECT_EQ(results->at("cursor"), (ToolResult{"absent", false, ""}));
}

TEST(ChildTest, ApplyMainRefusesBadInput) {
  for (std::string bad : std::vector<std::string>{"", "{", "{\"home\": \"\"}", "{\"home\": 1}",
                                                  std::string(70000, ' ') + "{}"}) {
    std::istringstream input(bad);
    std::ostringstream out, err;
    EXPECT_EQ(ApplyMain(input, out, err, NoEnv()), 2) << bad.substr(0, 20);
    EXPECT_EQ(out.str(), "");
  }
}

TEST(ChildTest, ApplyAsRunsTheFallbackUserInThisProcess) {
  TestHome home;
  User me{.Name = "me", .Home = home.path()};
  auto r = ApplyAs("/nonexistent/agent")(Ctx::Background(), me,
                                         {.Mode = "enforce", .Tools = {"cursor"}, .Agent = "/opt/a"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->at("cursor").State, "installed");
}

}  // namespace
}  // namespace ambertide::codinghooks
