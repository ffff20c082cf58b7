#include "tray/ui/ui.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_read.h"

namespace ambertide::tray::ui {
namespace {

TEST(Assemble, ReplacesEachPlaceholderOnceInOrder) {
  std::string doc = Assemble("<style>/*CSS*/</style><script>/*JS*/</script>/*JS*/", "b{c:d}",
                             "var I = /*I18N*/{}; /*I18N*/{}", R"({"de":{"Hi":"Hallo"}})");
  EXPECT_EQ(doc, R"(<style>b{c:d}</style><script>var I = {"de":{"Hi":"Hallo"}}; /*I18N*/{}</script>/*JS*/)");
}

TEST(Assemble, CatalogueCannotCloseTheScript) {
  std::string doc = Assemble("<script>/*JS*/</script>", "", "x=/*I18N*/{}", R"({"de":{"a":"</script><b>"}})");
  EXPECT_EQ(doc.find("</script><b>"), std::string::npos);
  EXPECT_NE(doc.find(R"(\u003c/script\u003e\u003cb\u003e)"), std::string::npos);
}

TEST(Page, DeclaresThePolicyAndHoldsEveryPart) {
  const std::string& page = Page();
  EXPECT_NE(page.find(std::string("content=\"") + std::string(kContentSecurityPolicy) + "\""),
            std::string::npos);
  EXPECT_EQ(page.find("/*CSS*/"), std::string::npos);
  EXPECT_EQ(page.find("/*JS*/"), std::string::npos);
  EXPECT_EQ(page.find("/*I18N*/"), std::string::npos);
  EXPECT_NE(page.find("__atResolve"), std::string::npos);
  EXPECT_NE(page.find("\"de\":{"), std::string::npos);
  // Nothing is loaded from outside: no address of another origin anywhere in the document.
  EXPECT_EQ(page.find("https://"), std::string::npos);
  EXPECT_EQ(page.find("src=\"http"), std::string::npos);
}

TEST(Init, StartUpScript) {
  EXPECT_EQ(
      Init("notice", "de", 12, false),
      R"(window.AT_VIEW = "notice"; window.AT_LANG = "de"; window.AT_EVENT = 12; window.AT_HIDDEN = false;)");
  EXPECT_EQ(
      Init("popover", "en", 0, true),
      R"(window.AT_VIEW = "popover"; window.AT_LANG = "en"; window.AT_EVENT = 0; window.AT_HIDDEN = true;)");
  EXPECT_EQ(
      Init("</script>", "\"", -1, false),
      R"(window.AT_VIEW = "\u003c/script\u003e"; window.AT_LANG = "\""; window.AT_EVENT = -1; window.AT_HIDDEN = false;)");
}

TEST(ScriptSafe, EscapesMarkupAndLineSeparatorsKeepingTheValue) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"({"message":"</script>"})", R"({"message":"\u003c/script\u003e"})"},
      {R"({"a":"x & y"})", R"({"a":"x \u0026 y"})"},
      {"\"a\xE2\x80\xA8"
       "b\xE2\x80\xA9\"",
       R"("a\u2028b\u2029")"},
      {"\"\xE2\x80\x94\"", "\"\xE2\x80\x94\""},  // an em dash stays
      {"\"\xE2\x80\"", "\"\xE2\x80\""},          // a cut sequence stays as it was
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScriptSafe(c.in), c.out) << c.in;
    auto before = json::Parse(c.in);
    auto after = json::Parse(ScriptSafe(c.in));
    if (before) {
      ASSERT_TRUE(after.has_value());
      EXPECT_EQ(*before, *after);
    }
  }
}

}  // namespace
}  // namespace ambertide::tray::ui
