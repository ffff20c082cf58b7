#include "supervisor/messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace ambertide::supervisor {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(ParseLineTest, TellsMessagesFromOutput) {
  struct Case {
    std::string_view line;
    Message::Kind kind;
    std::string_view public_addr, child_addr, text;
  };
  const Case cases[] = {
      {"ambertide-supervisor listen 127.0.0.1:3129 127.0.0.1:40001", Message::kListen, "127.0.0.1:3129",
       "127.0.0.1:40001", ""},
      {"ambertide-supervisor  listen\t127.0.0.1:3129   [::1]:5 ", Message::kListen, "127.0.0.1:3129",
       "[::1]:5", ""},
      {"ambertide-supervisor idle", Message::kIdle, "", "", ""},
      {"ambertide-supervisor idle now", Message::kUnknown, "", "", "idle now"},
      {"ambertide-supervisor listen 127.0.0.1:3129", Message::kUnknown, "", "", "listen 127.0.0.1:3129"},
      {"ambertide-supervisor LISTEN a b", Message::kUnknown, "", "", "LISTEN a b"},
      {"ambertide-supervisor ", Message::kUnknown, "", "", ""},
      {"ambertide-supervisor", Message::kOutput, "", "", "ambertide-supervisor"},
      {" ambertide-supervisor idle", Message::kOutput, "", "", " ambertide-supervisor idle"},
      {"hello from the agent", Message::kOutput, "", "", "hello from the agent"},
  };
  for (const auto& c : cases) {
    Message m = ParseLine(c.line);
    EXPECT_EQ(m.kind, c.kind) << c.line;
    EXPECT_EQ(m.public_addr, c.public_addr) << c.line;
    EXPECT_EQ(m.child_addr, c.child_addr) << c.line;
    EXPECT_EQ(m.text, c.text) << c.line;
  }
}

TEST(IsLoopbackAddressTest, OnlyThisMachine) {
  for (std::string_view yes :
       {"127.0.0.1:40001", "127.9.9.9:1", "localhost:80", "LocalHost", "[::1]:5", "::1", "127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackAddress(yes)) << yes;
  }
  for (std::string_view no : {"", "0.0.0.0:40001", "10.0.0.5:40001", "[::]:5", "example.com:80",
                              "localhost.example:80", "[::ffff:10.0.0.1]:1"}) {
    EXPECT_FALSE(IsLoopbackAddress(no)) << no;
  }
}

std::vector<std::pair<std::string, bool>> Split(const std::vector<std::string>& chunks, bool finish = true) {
  std::vector<std::pair<std::string, bool>> out;
  LineSplitter s;
  auto on_line = [&](std::string_view line, bool truncated) {
    out.emplace_back(std::string(line), truncated);
  };
  for (const auto& c : chunks) s.Feed(c, on_line);
  if (finish) s.Finish(on_line);
  return out;
}

TEST(LineSplitterTest, LinesAcrossReadsWithAndWithoutCarriageReturns) {
  EXPECT_THAT(Split({"ambertide-super", "visor idle\nsecond\r", "\n\nlast"}),
              ElementsAre(Pair("ambertide-supervisor idle", false), Pair("second", false), Pair("", false),
                          Pair("last", false)));
  EXPECT_THAT(Split({"no break yet"}, false), ElementsAre());
  EXPECT_THAT(Split({"a\r\r\n"}), ElementsAre(Pair("a\r", false)));
}

TEST(LineSplitterTest, OverlongLinesAreCutAndTheRestSkipped) {
  std::string exact(kMaxLine, 'x');
  std::string longer(kMaxLine + 1, 'y');
  std::string huge(3 * kMaxLine, 'z');
  auto lines =
      Split({exact + "\r\n", longer + "\n", huge.substr(0, kMaxLine), huge.substr(kMaxLine) + "\nnext\n"});
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], std::pair(exact, false));
  EXPECT_EQ(lines[1], std::pair(std::string(kMaxLine, 'y'), true));
  EXPECT_EQ(lines[2], std::pair(std::string(kMaxLine, 'z'), true));
  EXPECT_EQ(lines[3], std::pair(std::string("next"), false));
}

}  // namespace
}  // namespace ambertide::supervisor
