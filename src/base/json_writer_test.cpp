#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdint>
#include <limits>

namespace ambertide::json {
namespace {

TEST(WriterTest, MembersInTheOrderGiven) {
  Writer w;
  w.BeginObject().Key("zeta").Int(1).Key("alpha").BeginArray().String("x").Bool(false).Null().EndArray();
  w.Key("mid").BeginObject().EndObject().EndObject();
  EXPECT_EQ(w.str(), R"({"zeta":1,"alpha":["x",false,null],"mid":{}})");
}

TEST(WriterTest, SortKeysOrdersByBytesAtEveryLevel) {
  auto v = boost::json::parse(R"({"b":1,"B":2,"a":{"z":1,"_":2,"é":3,"Z":4},"list":[{"y":1,"x":2}]})");
  EXPECT_EQ(Write(v, {.sort_keys = true}),
            R"({"B":2,"a":{"Z":4,"_":2,"z":1,"é":3},"b":1,"list":[{"x":2,"y":1}]})");
  // Without sort_keys the document's order stays.
  EXPECT_EQ(Write(v), R"({"b":1,"B":2,"a":{"z":1,"_":2,"é":3,"Z":4},"list":[{"y":1,"x":2}]})");
}

TEST(WriterTest, TwoSpaceIndent) {
  auto v = boost::json::parse(R"({"a":[1,{"k":"v"}],"e":{},"l":[],"n":null})");
  EXPECT_EQ(Write(v, {.indent = 2}),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": \"v\"\n"
            "    }\n"
            "  ],\n"
            "  \"e\": {},\n"
            "  \"l\": [],\n"
            "  \"n\": null\n"
            "}");
  EXPECT_EQ(Write(boost::json::object{}, {.indent = 2}), "{}");
  EXPECT_EQ(Write(boost::json::array{}, {.indent = 2}), "[]");
}

TEST(WriterTest, NumbersAndRaw) {
  Writer w;
  w.BeginArray()
      .Int(std::numeric_limits<int64_t>::min())
      .Int(0)
      .Uint(std::numeric_limits<uint64_t>::max())
      .Double(1.5)
      .Double(3.0)
      .Raw(R"({"pre":"encoded"})")
      .EndArray();
  EXPECT_EQ(w.str(), R"([-9223372036854775808,0,18446744073709551615,1.5,3,{"pre":"encoded"}])");
  // Values from Boost.JSON keep their kind: 1.5 is "1.5", never "1.5E0".
  EXPECT_EQ(Write(boost::json::parse("[1.5,-7,18446744073709551615,2.0]")),
            "[1.5,-7,18446744073709551615,2]");
}

struct EscapeCase {
  std::string in;
  std::string want;
  WriteOptions opts;
};

TEST(AppendStringTest, Escaping) {
  const WriteOptions html{.escape_html = true};
  const WriteOptions lines{.escape_line_separators = true};
  const std::vector<EscapeCase> cases = {
      {"plain", R"("plain")", {}},
      {"\"\\/", R"("\"\\/")", {}},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", {}},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")", {}},
      {"\x7f", "\"\x7f\"", {}},
      {"<a href='x'>&amp;</a>", R"("<a href='x'>&amp;</a>")", {}},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")", html},
      {"a\u2028b\u2029c", "\"a\u2028b\u2029c\"", {}},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")", lines},
      {"\u2027\u202a", "\"\u2027\u202a\"", lines},  // neighbours stay as they are
      {"é€😀", "\"é€😀\"", html},
      {"\xff", R"("\ufffd")", {}},
      {"a\xc3", R"("a\ufffd")", {}},                              // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")", {}},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", {}},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", {}},  // above U+10FFFF
      {"\xe2\x82x", R"("\ufffd\ufffdx")", {}},
      // Plain runs between escapes and multi-byte characters keep their order.
      {"run \"of\" text\\ then\nmore <b>é& end", R"("run \"of\" text\\ then\nmore \u003cb\u003eé\u0026 end")",
       html},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(QuoteString(tc.in, tc.opts), tc.want) << tc.in;
    std::string out = "prefix:";
    AppendString(out, tc.in, tc.opts);
    EXPECT_EQ(out, "prefix:" + tc.want);
  }
}

TEST(WriterTest, KeysAreEscapedLikeStrings) {
  Writer w({.escape_html = true});
  w.BeginObject().Key("a<b\n").String(">").EndObject();
  EXPECT_EQ(w.str(), R"({"a\u003cb\n":"\u003e"})");
}

TEST(FormatDoubleTest, ShortestForm) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.5, "1.5"},
      {0, "0"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1.25e-7, "-1.25e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatDouble(v), want) << want;
}

}  // namespace
}  // namespace ambertide::json
