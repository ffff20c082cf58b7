#include "codinghooks/json_doc.h"

#include <gtest/gtest.h>

#include "codinghooks/testing/test_home.h"

namespace ambertide::codinghooks {
namespace {

TEST(JsonDocTest, KeepsOrderAndNumberTexts) {
  auto doc = Read(R"({"z": 1.50, "a": [1e3, -0, 0.000100, 12345678901234567890], "m": "<&>"})");
  ASSERT_TRUE(doc) << doc.error().text();
  const Node& root = doc->root;
  ASSERT_EQ(root.keys, (std::vector<std::string>{"z", "a", "m"}));
  EXPECT_EQ(root.items[0].scalar, "1.50");
  EXPECT_EQ(root.items[1].items[0].scalar, "1e3");
  EXPECT_EQ(root.items[1].items[1].scalar, "-0");
  EXPECT_EQ(root.items[1].items[2].scalar, "0.000100");
  EXPECT_EQ(root.items[1].items[3].scalar, "12345678901234567890");
  EXPECT_EQ(root.items[2].scalar, "<&>");
  EXPECT_EQ(Encode(root),
            "{\n  \"z\": 1.50,\n  \"a\": [\n    1e3,\n    -0,\n    0.000100,\n"
            "    12345678901234567890\n  ],\n  \"m\": \"<&>\"\n}\n");
}

TEST(JsonDocTest, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  auto doc = Read(R"({"a": 1, "b": 2, "a": 3})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->root.keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(doc->root.items[0].scalar, "3");
  EXPECT_EQ(Encode(doc->root), "{\n  \"a\": 3,\n  \"b\": 2\n}\n");
}

TEST(JsonDocTest, RefusesWhatIsNotOneJsonValue) {
  for (std::string_view bad : {"", "{", "{} x", "{\"a\" 1}", "[1,]", "{\"a\":01}", "\"\x01\"", "\"\xff\"",
                               "{\"a\":tru}", "[1 2]", "nul", "\"\\x\""}) {
    EXPECT_FALSE(Read(bad)) << bad;
  }
  EXPECT_TRUE(Read(" \r\n{}\n\n"));
  EXPECT_TRUE(Read("\"\\ud83d\\ude00 \\u00e9\""));
}

TEST(JsonDocTest, NestingLimit) {
  std::string ok = std::string(256, '[') + std::string(256, ']');
  std::string deep = std::string(257, '[') + std::string(257, ']');
  EXPECT_TRUE(Read(ok));
  EXPECT_FALSE(Read(deep));
}

TEST(JsonDocTest, UnchangedDocumentRendersItsOwnBytes) {
  for (const char* name : {"claude-code.settings.json", "codex.settings.json", "cursor.settings.json",
                           "copilot.settings.json", "claude-code.exec-form.json"}) {
    std::string text = testing::Sample(name);
    auto doc = Read(text);
    ASSERT_TRUE(doc) << name;
    EXPECT_EQ(Render(*doc), text) << name;
  }
  std::string odd = "\xEF\xBB\xBF  {\"a\":[1,2] ,\r\n\t\"b\" : {}}  \r\n";
  auto doc = Read(odd);
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->bom);
  EXPECT_EQ(Render(*doc), odd);
}

TEST(JsonDocTest, EditsKeepEverythingElseByteForByte) {
  std::string text =
      "{\r\n\t\"keep\": [1,   2],\r\n\t\"list\": [\r\n\t\t{\"x\": 1},\r\n\t\t{\"y\": 2}\r\n\t],\r\n"
      "\t\"num\": 1.50\r\n}\r\n";
  auto doc = Read(text);
  ASSERT_TRUE(doc);
  Node* list = doc->root.Find("list");
  list->EraseAt(0);
  Node arr = Node::Array();
  arr.Append(Node::Bool(true));
  Node obj = Node::Object();
  obj.Set("z", std::move(arr));
  list->Append(std::move(obj));
  doc->root.Set("new", Node::String("v"));
  EXPECT_EQ(Render(*doc),
            "{\r\n\t\"keep\": [1,   2],\r\n\t\"list\": [\r\n\t\t{\"y\": 2},\r\n\t\t{\r\n\t\t\t\"z\": [\r\n"
            "\t\t\t\ttrue\r\n\t\t\t]\r\n\t\t}\r\n\t],\r\n\t\"num\": 1.50,\r\n\t\"new\": \"v\"\r\n}\r\n");
}

TEST(JsonDocTest, EditsOfEmptyAndOneLineContainers) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const auto& c : std::vector<Case>{
           {"{}", "{\n  \"k\": 1\n}"},
           {"{\"a\": {}}", "{\"a\": {}, \"k\": 1}"},
           {"{\n    \"a\": 1\n}", "{\n    \"a\": 1,\n    \"k\": 1\n}"},
       }) {
    auto doc = Read(c.in);
    ASSERT_TRUE(doc);
    doc->root.Set("k", Node::Number("1"));
    EXPECT_EQ(Render(*doc), c.out) << c.in;
  }
  auto doc = Read("{\n  \"a\": [\n    1\n  ],\n  \"b\": 2\n}");
  ASSERT_TRUE(doc);
  doc->root.Find("a")->EraseAt(0);
  doc->root.Erase("b");
  EXPECT_EQ(Render(*doc), "{\n  \"a\": []\n}");
}

TEST(JsonDocTest, ErasingARepeatedKeyRemovesEveryOccurrence) {
  auto doc = Read("{\"a\": 1, \"b\": 2, \"a\": 3}");
  ASSERT_TRUE(doc);
  doc->root.Erase("a");
  EXPECT_EQ(Render(*doc), "{\"b\": 2}");
}

TEST(JsonDocTest, CanonicalEquality) {
  auto a = Read(R"({"x": [1, {"p": "q", "r": null}], "y": true})");
  auto b = Read(R"({"y": true, "x": [1, {"r": null, "p": "q"}]})");
  auto c = Read(R"({"y": true, "x": [1.0, {"r": null, "p": "q"}]})");
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(CanonicalEqual(a->root, b->root));
  EXPECT_FALSE(CanonicalEqual(a->root, c->root));  // numbers compare by their digits
}

}  // namespace
}  // namespace ambertide::codinghooks
