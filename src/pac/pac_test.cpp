#include "pac/pac.h"

#include <gtest/gtest.h>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "securedir/test_dir.h"

namespace ambertide::pac {
namespace {

namespace fs = std::filesystem;

// The lines of the script between the tables and the answer never change.
constexpr std::string_view kBody =
    "function steered(h) {\n"
    "  var own = Object.prototype.hasOwnProperty;\n"
    "  if (own.call(KEEP_DIRECT, h)) return false;\n"
    "  if (own.call(HOSTS, h)) return true;\n"
    "  for (var i = h.indexOf(\".\"); i >= 0; i = h.indexOf(\".\", i + 1)) {\n"
    "    if (own.call(SUFFIXES, h.substring(i))) return true;\n"
    "  }\n"
    "  return false;\n"
    "}\n"
    "function FindProxyForURL(url, host) {\n"
    "  var h = host.toLowerCase();\n"
    "  if (h.charAt(h.length - 1) == \".\") h = h.substring(0, h.length - 1);\n"
    "  if (!steered(h)) return \"DIRECT\";\n";

std::string Expected(std::string_view hosts, std::string_view suffixes, std::string_view keep,
                     std::string_view answer_literal) {
  std::string out = "// Ambertide agent: steer AI hosts to the local agent, everything else DIRECT.\n";
  out += "var HOSTS = " + std::string(hosts) + ";\n";
  out += "var SUFFIXES = " + std::string(suffixes) + ";\n";
  out += "var KEEP_DIRECT = " + std::string(keep) + ";\n";
  out += kBody;
  out += "  return " + std::string(answer_literal) + ";\n}\n";
  return out;
}

TEST(RenderExceptTest, GoldenText) {
  const std::string got =
      RenderExcept("127.0.0.1:3129", {"b.example", "*.corp.example", "a.example"}, {"x.corp.example"}, false);
  const std::string want =
      "// Ambertide agent: steer AI hosts to the local agent, everything else DIRECT.\n"
      "var HOSTS = {\"a.example\":true,\"b.example\":true};\n"
      "var SUFFIXES = {\".corp.example\":true};\n"
      "var KEEP_DIRECT = {\"x.corp.example\":true};\n"
      "function steered(h) {\n"
      "  var own = Object.prototype.hasOwnProperty;\n"
      "  if (own.call(KEEP_DIRECT, h)) return false;\n"
      "  if (own.call(HOSTS, h)) return true;\n"
      "  for (var i = h.indexOf(\".\"); i >= 0; i = h.indexOf(\".\", i + 1)) {\n"
      "    if (own.call(SUFFIXES, h.substring(i))) return true;\n"
      "  }\n"
      "  return false;\n"
      "}\n"
      "function FindProxyForURL(url, host) {\n"
      "  var h = host.toLowerCase();\n"
      "  if (h.charAt(h.length - 1) == \".\") h = h.substring(0, h.length - 1);\n"
      "  if (!steered(h)) return \"DIRECT\";\n"
      "  return \"PROXY 127.0.0.1:3129\";\n"
      "}\n";
  EXPECT_EQ(got, want);
}

TEST(RenderExceptTest, Tables) {
  struct Case {
    std::string name;
    std::vector<std::string> entries;
    std::vector<std::string> keep;
    std::string hosts, suffixes, keep_table;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}, "{}", "{}", "{}"},
      {"sorted by bytes and de-duplicated",
       {"b.example", "B.example", "a.example", "b.example", "*.z.example", "*.a.example", "*.z.example"},
       {"k2", "k1", "k2"},
       R"({"B.example":true,"a.example":true,"b.example":true})",
       R"({".a.example":true,".z.example":true})",
       R"({"k1":true,"k2":true})"},
      {"html characters escaped",
       {"a<b>&c.example", "*.x<y.example"},
       {"</script>"},
       R"({"a\u003cb\u003e\u0026c.example":true})",
       R"({".x\u003cy.example":true})",
       R"({"\u003c/script\u003e":true})"},
      {"json escapes",
       {"q\"b\\s", std::string("ctl\x01") + "\xe2\x80\xa8"},
       {},
       R"({"ctl\u0001\u2028":true,"q\"b\\s":true})",
       "{}",
       "{}"},
      {"only suffixes", {"*.example.com"}, {}, "{}", R"({".example.com":true})", "{}"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(RenderExcept("127.0.0.1:3129", tc.entries, tc.keep, false),
              Expected(tc.hosts, tc.suffixes, tc.keep_table, "\"PROXY 127.0.0.1:3129\""))
        << tc.name;
  }
}

TEST(RenderExceptTest, ProxyAnswer) {
  const std::vector<std::tuple<std::string, bool, std::string>> cases = {
      {"127.0.0.1:3129", false, R"("PROXY 127.0.0.1:3129")"},
      {"127.0.0.1:3129", true, R"("PROXY 127.0.0.1:3129; DIRECT")"},
      {"[::1]:3129", true, R"("PROXY [::1]:3129; DIRECT")"},
      {R"(a"b\c)", false, R"("PROXY a\"b\\c")"},
  };
  for (const auto& [listen, fail_open, literal] : cases) {
    EXPECT_EQ(RenderExcept(listen, {"a.example"}, {}, fail_open),
              Expected(R"({"a.example":true})", "{}", "{}", literal))
        << listen << " " << fail_open;
  }
}

TEST(RenderTest, UsesTheConfiguration) {
  config::Config c;
  c.ForwardProxy = "http://fp.example";
  c.Key = "at_x";
  c.Listen = "127.0.0.5:8080";
  c.Hosts = {"chat.example", "*.corp.example", "Chat.Example."};
  c.FailMode = "open";
  ASSERT_TRUE(c.Validate());
  EXPECT_EQ(Render(c), Expected(R"({"chat.example":true})", R"({".corp.example":true})", "{}",
                                "\"PROXY 127.0.0.5:8080; DIRECT\""));
  c.FailMode = "closed";
  EXPECT_EQ(Render(c), RenderExcept("127.0.0.5:8080", c.hostSet().Entries(), {}, false));
}

}  // namespace
}  // namespace ambertide::pac
