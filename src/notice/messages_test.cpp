#include "notice/messages.h"

#include <gtest/gtest.h>

#include <vector>

namespace ambertide::notice {
namespace {

TEST(PlainTest, OneLineOfPrintableWordsCutByCodePoints) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"  Acme\tCorp\r\nLtd  ", 80, "Acme Corp Ltd"},
      {"a\u00a0b\u200bc\u2028d", 80, "a b c d"},  // no-break space, zero-width space (format), line separator
      {"bell\a and\x7f del", 80, "bell and del"},
      {"\u00e9t\u00e9 \u00e0 Z\u00fcrich", 5, "\u00e9t\u00e9 \u00e0"},
      {"ab cd", 3, "ab "},
      {"\xff"
       "ok",
       80, "\ufffdok"},
      {"", 10, ""},
      {" \t\n", 10, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(plain(c.in, c.max), c.want);
  }
}

TEST(HTTPSLinkTest, KeepsOnlyPlainHttpsLinks) {
  const std::string long_link = "https://help.example/" + std::string(480, 'a');
  struct Case {
    std::string in;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"https://help.example/ai?x=1#top", true},
      {"HTTPS://help.example", true},
      {long_link, false},
      {long_link.substr(0, 500), true},
      {"http://help.example", false},
      {"https://user:pw@help.example", false},
      {"https://", false},
      {"https://help.example/a b", false},
      {"https://help.example/\u200b", false},
      {"https://help.example/\xff", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(HTTPSLink(c.in), c.kept ? c.in : "");
  }
}

TEST(MessagesTest, CleanAppliesEachRule) {
  Messages in{.AIPolicyURL = "http://intranet/policy",
              .SupportContact = "  mailto-less   help desk\n ",
              .BlockMessage = std::string(300, 'b'),
              .MaskMessage = "Masked\t{0}",
              .ApprovedAlternativeText = "Use\nCopilot",
              .Language = "it",
              .OrgName = "Acme\r\nInc"};
  Messages got = in.Clean();
  EXPECT_EQ(got.AIPolicyURL, "");
  EXPECT_EQ(got.SupportContact, "mailto-less help desk");
  EXPECT_EQ(got.BlockMessage, std::string(280, 'b'));
  EXPECT_EQ(got.MaskMessage, "Masked {0}");
  EXPECT_EQ(got.ApprovedAlternativeText, "Use Copilot");
  EXPECT_EQ(got.Language, "it");
  EXPECT_EQ(got.OrgName, "Acme Inc");

  EXPECT_EQ(Messages{.SupportContact = " https://help.example/it \u00a0"}.Clean().SupportContact,
            "https://help.example/it");
  EXPECT_EQ(Messages{.SupportContact = "ftp://help.example"}.Clean().SupportContact, "");
  EXPECT_EQ(Messages{.Language = "es"}.Clean().Language, "");
}

TEST(MessagesTest, JsonOmitsEmptyMembers) {
  EXPECT_EQ(Messages{}.Json(), "{}");
  EXPECT_EQ((Messages{.AIPolicyURL = "https://a", .Language = "de", .OrgName = "O"}.Json()),
            R"({"ai_policy_url":"https://a","language":"de","org_name":"O"})");
}

}  // namespace
}  // namespace ambertide::notice
