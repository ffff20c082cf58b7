#include "tray/entry/command_lines.h"

#include <gtest/gtest.h>

#include <vector>

namespace ambertide::tray::entry {
namespace {

TEST(CommandLinesTest, SplitsTrimsAndDropsOverlongLines) {
  const std::string longest(CommandLines::kMaxCommandLine, 'x');
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"one command", {"show\n"}, {"show"}},
      {"trimmed, with a carriage return", {"  show \t\r\n"}, {"show"}},
      {"split across reads", {"sh", "ow\nhi", "de\n"}, {"show", "hide"}},
      {"a last line without its line feed", {"show\nshow"}, {"show", "show"}},
      {"empty lines stay lines", {"\n \n"}, {"", ""}},
      {"the longest line is kept", {longest + "\n"}, {longest}},
      {"one byte more is dropped, the next line is read",
       {longest, "y", std::string(100000, 'z'), "\nshow\n"},
       {"show"}},
      {"a dropped line at the end is not a command", {std::string(70000, 'z')}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandLines lines;
    std::vector<std::string> got;
    auto emit = [&](std::string l) { got.push_back(std::move(l)); };
    for (const auto& chunk : c.chunks) lines.Feed(chunk, emit);
    lines.Finish(emit);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace ambertide::tray::entry
