#include "base/exact_json.h"

#include <gtest/gtest.h>

#include <string>

namespace ambertide::json {
namespace {

TEST(ExactJsonTest, KeepsMemberOrderDuplicatesAndNumberText) {
  std::string text = R"( {"b": 1.50, "a": [1e3, -0, 0.000100, 12345678901234567890, 1.5e-99999999999999999999],
    "b": true, "z": null, "s": "x"} trailing)";
  size_t used = 0;
  auto doc = ExactDoc::ParseFirst(text, &used);
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(text.substr(used), " trailing");
  auto root = doc->root();
  ASSERT_TRUE(root.is_object());
  ASSERT_EQ(root.size(), 5u);
  EXPECT_EQ(root.key(0), "b");
  EXPECT_EQ(root.value(0).text(), "1.50");
  EXPECT_EQ(root.key(1), "a");
  auto a = root.value(1);
  ASSERT_TRUE(a.is_array());
  std::vector<std::string> nums;
  for (size_t i = 0; i < a.size(); ++i) nums.emplace_back(a.at(i).text());
  EXPECT_EQ(nums, (std::vector<std::string>{"1e3", "-0", "0.000100", "12345678901234567890",
                                            "1.5e-99999999999999999999"}));
  // find answers the last of duplicate keys.
  ASSERT_TRUE(root.find("b"));
  EXPECT_EQ(root.find("b")->kind(), ExactKind::kBool);
  EXPECT_TRUE(root.find("b")->boolean());
  EXPECT_TRUE(root.find("z")->is_null());
  EXPECT_EQ(root.find("s")->text(), "x");
  EXPECT_FALSE(root.find("missing"));
}

TEST(ExactJsonTest, DecodesEscapesAndReplacesBadText) {
  struct Case {
    std::string json;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u65e5\ud83d\udd10")", "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x94\x90"},
      {R"("\u0000x")", std::string("\0x", 2)},
      // Unpaired surrogate escapes each become U+FFFD; the escape after one is read on its own.
      {R"("\ud800x")", "\xef\xbf\xbdx"},
      {R"("\udc00")", "\xef\xbf\xbd"},
      {R"("\ud800\u0041")", "\xef\xbf\xbd" "A"},
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      // Invalid UTF-8: one U+FFFD per bad byte; valid sequences kept.
      {"\"\xff\"", "\xef\xbf\xbd"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xe2\x82x\"", "\xef\xbf\xbd\xef\xbf\xbdx"},
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xf0\x9f\x94\x90 ok\"", "\xf0\x9f\x94\x90 ok"},
  };
  for (const auto& c : cases) {
    auto doc = ExactDoc::ParseFirst(c.json);
    ASSERT_TRUE(doc) << c.json << ": " << doc.error().text();
    EXPECT_EQ(doc->root().text(), c.want) << c.json;
  }
}

TEST(ExactJsonTest, RefusesWhatIsNotJson) {
  const std::vector<std::string> bad = {
      "", "   ", "{", "{\"a\"", "{\"a\":", "{\"a\":1", "{\"a\":1,", "[1,]", "{,}", "{\"a\" 1}", "{1:2}",
      "[01]", "[1.]", "[.5]", "[1e]", "[-]", "[+1]", "[tru]", "[nul", "[truex]", "\"a\x01\"", "\"\\x\"",
      "\"\\u12\"", "\"\\u12G4\"", "'a'", "[1 2]", std::string("\0", 1), "NaN", "[Infinity]",
  };
  for (const auto& text : bad) {
    auto doc = ExactDoc::ParseFirst(text);
    EXPECT_FALSE(doc) << text;
  }
  auto eof = ExactDoc::ParseFirst("{\"a\":");
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().text(), "unexpected end of JSON input");
  auto bad_char = ExactDoc::ParseFirst("[1 2]");
  ASSERT_FALSE(bad_char);
  EXPECT_EQ(bad_char.error().text(), "invalid JSON at offset 3: expected ',' or ']' after array element");
}

TEST(ExactJsonTest, DepthIsBoundedWithoutRecursion) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto ok = ExactDoc::ParseFirst(nested(ExactDoc::kMaxDepth));
  ASSERT_TRUE(ok) << ok.error().text();
  auto deep = ExactDoc::ParseFirst(nested(ExactDoc::kMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().text().find("exceeded max depth"), std::string::npos);
  // Far deeper than any stack would take, refused just as cheaply.
  EXPECT_FALSE(ExactDoc::ParseFirst(std::string(4 << 20, '[')));
}

TEST(ExactJsonTest, NestedContainersKeepTheirOwnElements) {
  auto doc = ExactDoc::ParseFirst(R"({"x":[[1,2],{"k":[3]},[]],"y":{}})");
  ASSERT_TRUE(doc) << doc.error().text();
  auto x = doc->root().find("x");
  ASSERT_TRUE(x);
  ASSERT_EQ(x->size(), 3u);
  EXPECT_EQ(x->at(0).size(), 2u);
  EXPECT_EQ(x->at(0).at(1).text(), "2");
  EXPECT_EQ(x->at(1).find("k")->at(0).text(), "3");
  EXPECT_TRUE(x->at(2).is_array());
  EXPECT_EQ(x->at(2).size(), 0u);
  EXPECT_TRUE(doc->root().find("y")->is_object());
  EXPECT_EQ(doc->root().find("y")->size(), 0u);
}

}  // namespace
}  // namespace ambertide::json
