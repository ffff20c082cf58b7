#include "hook/texts.h"

#include <gtest/gtest.h>

#include "base/exact_json.h"

namespace ambertide::hook {
namespace {

json::ExactDoc Doc(std::string_view text) {
  auto d = json::ExactDoc::ParseFirst(text);
  EXPECT_TRUE(d) << text << ": " << (d ? "" : d.error().text());
  return d ? std::move(*d) : std::move(*json::ExactDoc::ParseFirst("null"));
}

Swap Upper() {
  return [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  };
}

TEST(StringsOfTest, SortedDepthFirstDistinctNonBlank) {
  auto doc = Doc(R"({"z":"last","a":["x",{"k":"y","b":"x"},"  "],"m":{"n":"\t\u2028"},"c":[1,true,null,"c"]})");
  EXPECT_EQ(stringsOf(doc.root(), {}), (std::vector<std::string>{"x", "y", "c", "last"}));
}

TEST(StringsOfTest, SkippedKeysHideWholeArraysAndObjects) {
  auto doc = Doc(R"({"file_path":"secret1","path":["secret2",{"x":"secret3"}],"old_string":{"a":"s4"},
                     "content":"kept","nested":{"cell_id":"s5","notebook_path":"s6","v":"kept2"}})");
  EXPECT_EQ(stringsOf(doc.root(), skipClaudeCodex), (std::vector<std::string>{"kept", "kept2"}));
  auto cursor = Doc(R"({"working_directory":"w","cwd":"c","target_file":"t","command":"ls"})");
  EXPECT_EQ(stringsOf(cursor.root(), skipCursor), (std::vector<std::string>{"ls"}));
  auto copilot = Doc(R"({"old_str":"o","sessionId":"s","shellId":"i","mode":"m","view_range":["v"],"x":"y"})");
  EXPECT_EQ(stringsOf(copilot.root(), skipCopilot), (std::vector<std::string>{"y"}));
  // A top-level string has the empty key and is collected.
  auto top = Doc(R"("just text")");
  EXPECT_EQ(stringsOf(top.root(), skipClaudeCodex), (std::vector<std::string>{"just text"}));
}

TEST(StringsOfTest, DuplicateKeysReadAsTheLastOne) {
  auto doc = Doc(R"({"command":"first","command":"second"})");
  EXPECT_EQ(stringsOf(doc.root(), {}), (std::vector<std::string>{"second"}));
  EXPECT_EQ(replace(doc.root(), Upper(), {}).Json(), R"({"command":"SECOND"})");
}

TEST(ReplaceTest, SwapsOnlyCheckedStringsAndKeepsEverythingElse) {
  auto doc = Doc(R"({"b":"text","a":12345678901234567890,"e":"  ","n":[1.50,-0,1e3,0.000100,null,false],
                     "file_path":"C:\\x","o":{"path":"p","v":"<b>&</b>"}})");
  EXPECT_EQ(replace(doc.root(), Upper(), skipClaudeCodex).Json(),
            R"({"a":12345678901234567890,"b":"TEXT","e":"  ","file_path":"C:\\x",)"
            R"("n":[1.50,-0,1e3,0.000100,null,false],"o":{"path":"p","v":"<B>&</B>"}})");
  EXPECT_EQ(replace(doc.root(), {}, {}).Json(),
            R"({"a":12345678901234567890,"b":"text","e":"  ","file_path":"C:\\x",)"
            R"("n":[1.50,-0,1e3,0.000100,null,false],"o":{"path":"p","v":"<b>&</b>"}})");
}

TEST(ReplaceTest, DeepNestingIsWrittenWithoutRecursion) {
  const size_t depth = json::ExactDoc::kMaxDepth;
  std::string text = std::string(depth, '[') + "\"s\"" + std::string(depth, ']');
  auto doc = Doc(text);
  EXPECT_EQ(stringsOf(doc.root(), {}), (std::vector<std::string>{"s"}));
  EXPECT_EQ(replace(doc.root(), Upper(), {}).Json(), std::string(depth, '[') + "\"S\"" + std::string(depth, ']'));
}

TEST(PatchTest, AddedLines) {
  std::string patch =
      "*** Begin Patch\r\n*** Add File: a.txt\r\n+one\r\n+  \r\n+two\n+one\r\n-old\n context\n+\n++plus\n+ spaced \n";
  EXPECT_EQ(patchAddedLines(patch), (std::vector<std::string>{"one", "two", "+plus", " spaced "}));
  EXPECT_TRUE(patchAddedLines("").empty());
  EXPECT_EQ(patchAddedLines("+last without newline"), (std::vector<std::string>{"last without newline"}));
}

TEST(PatchTest, MaskKeepsEveryOtherByte) {
  std::string patch = "*** Begin Patch\r\n+keep\r\n+secret value\r\n-secret value\r\n+  \r\n+secret value\n+tail";
  Swap swap = [](std::string_view s) { return s == "secret value" ? std::string("at_mask_1") : std::string(s); };
  EXPECT_EQ(maskPatch(patch, swap),
            "*** Begin Patch\r\n+keep\r\n+at_mask_1\r\n-secret value\r\n+  \r\n+at_mask_1\n+tail");
  EXPECT_EQ(maskPatch(patch, {}), patch);
}

TEST(CopilotArgsTest, Shapes) {
  auto obj = Doc(R"({"toolArgs":{"command":"ls"}})");
  auto a = copilotArgs(obj.root().find("toolArgs"));
  ASSERT_TRUE(a.object);
  EXPECT_FALSE(a.parsed);
  EXPECT_EQ(a.object->find("command")->text(), "ls");

  struct Case {
    std::string json;  // the toolArgs member
    bool object;
    std::optional<std::string> raw;
  };
  const std::vector<Case> cases = {
      {R"("{\"command\":\"ls\",\"n\":1.50}")", true, std::nullopt},
      {R"(" {\"a\":1} ")", true, std::nullopt},
      {R"("{\"a\":1}]")", true, std::nullopt},
      {R"("{\"a\":1}}")", true, std::nullopt},
      {R"("{\"a\":1} {\"b\":2}")", false, R"({"a":1} {"b":2})"},
      {R"("{\"a\":1} x")", false, R"({"a":1} x)"},
      {R"("null")", false, "null"},
      {R"("[1,2]")", false, "[1,2]"},
      {R"("rm -rf /tmp/x")", false, "rm -rf /tmp/x"},
      {R"("{\"a\":")", false, R"({"a":)"},
      {"42", false, std::nullopt},
      {"null", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto doc = Doc(R"({"toolArgs":)" + c.json + "}");
    auto args = copilotArgs(doc.root().find("toolArgs"));
    EXPECT_EQ(args.object.has_value(), c.object) << c.json;
    EXPECT_EQ(args.raw, c.raw) << c.json;
  }
  EXPECT_FALSE(copilotArgs(std::nullopt).object);
  auto parsed = Doc(R"({"toolArgs":"{\"command\":\"x\",\"n\":12345678901234567890}"})");
  auto args = copilotArgs(parsed.root().find("toolArgs"));
  ASSERT_TRUE(args.object);
  EXPECT_EQ(args.object->find("n")->text(), "12345678901234567890");
}

TEST(McpOutputTest, Shapes) {
  struct Case {
    std::string json;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"content":[{"type":"text","text":"a"}],"isError":false})",
       R"({"content":[{"text":"a","type":"text"}],"isError":false})"},
      {R"("{\"exitCode\":0,\"stdout\":\"out\"}")", R"({"exitCode":0,"stdout":"out"})"},
      {R"("plain <text> & more")", R"({"content":[{"text":"plain <text> & more","type":"text"}]})"},
      {R"("null")", R"({"content":[{"text":"null","type":"text"}]})"},
      {"[1,2]", "{}"},
      {"7", "{}"},
  };
  for (const auto& c : cases) {
    auto doc = Doc(R"({"tool_output":)" + c.json + "}");
    auto out = mcpOutput(doc.root().find("tool_output"));
    EXPECT_EQ(replace(out.value(), {}, {}).Json(), c.want) << c.json;
  }
  EXPECT_EQ(replace(mcpOutput(std::nullopt).value(), {}, {}).Json(), "{}");
}

TEST(TextsTest, AsTextKeysPromptBlocked) {
  auto doc = Doc(R"({"s":"line\n<x>","o":{"b":1,"a":"<&>"}})");
  EXPECT_EQ(asText(replace(*doc.root().find("s"), {}, {})), "line\n<x>");
  EXPECT_EQ(asText(replace(*doc.root().find("o"), {}, {})), R"({"a":"<&>","b":1})");
  EXPECT_EQ(asText(Out::Text("t")), "t");
  EXPECT_EQ(keys({}), "sensitive data");
  EXPECT_EQ(keys({"iban", "email", "iban", "card_number"}), "card_number, email, iban");
  EXPECT_EQ(keys({"b", "B", "a"}), "B, a, b");
  EXPECT_EQ(promptBlocked({}),
            "Ambertide blocked this prompt: it contains sensitive data. Remove that data (or reference it "
            "indirectly) and send it again.");
  EXPECT_TRUE(blank(""));
  EXPECT_TRUE(blank(" \t\r\n\u00a0\u2028\u3000"));
  EXPECT_FALSE(blank(" x "));
  EXPECT_FALSE(blank(std::string("\0", 1)));
}

TEST(OutTest, MembersInKeyByteOrderAndLiteralHtml) {
  Out o = Out::Object();
  o.Set("b", Out::Text("<&>")).Set("a", Out::Bool(true)).Set("Z", Out::Object()).Set("\xc3\xa9", Out::Text("\u2028"));
  o.Set("a", Out::Bool(false));
  EXPECT_EQ(o.Json(), "{\"Z\":{},\"a\":false,\"b\":\"<&>\",\"\xc3\xa9\":\"\\u2028\"}");
}

}  // namespace
}  // namespace ambertide::hook
