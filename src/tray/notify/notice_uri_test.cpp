#include "tray/notify/notice_uri.h"

#include <gtest/gtest.h>

#include "tray/notify/toast.h"

namespace ambertide::tray::notify {
namespace {

TEST(NoticeURI, Form) {
  EXPECT_EQ(NoticeURI(12), "ambertide-tray:notice?event=12");
  EXPECT_EQ(ParseNotice(NoticeURI(9007199254740993)), 9007199254740993);
}

TEST(ParseNotice, Table) {
  struct Case {
    std::string in;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"12", 12},
      {"  12 \n", 12},
      {"+12", 12},
      {"012", 12},
      {"ambertide-tray:notice?event=12", 12},
      {"ambertide-tray:notice?event=12&x=1", 12},
      {"ambertide-tray:notice?x=1&event=12", 12},
      {"ambertide-tray:notice?event=12&event=13", 12},
      {" ambertide-tray:notice?event=12 ", 12},
      {"ambertide-tray:notice?event=12#frag", 12},
      {"ambertide-tray:notice?event=%31%32", 12},
      {"ambertide-tray:notice?ev%65nt=12", 12},
      {"ambertide-tray:notice?event=%2B7", 7},
      {"ambertide-tray:notice?event=+7", std::nullopt},  // "+" in a query is a space
      {"ambertide-tray:notice?a=%zz&event=5", 5},        // the unreadable pair is skipped
      {"ambertide-tray:notice?a=1;b=2&event=5", 5},
      {"ambertide-tray:notice?event=5;x", std::nullopt},
      {"ambertide-tray:other?event=12", std::nullopt},
      {"Ambertide-Tray:notice?event=12", std::nullopt},
      {"ambertide-tray:Notice?event=12", std::nullopt},
      {"ambertide-tray:/notice?event=12", std::nullopt},
      {"ambertide-tray://notice?event=12", std::nullopt},
      {"ambertide-tray:notice", std::nullopt},
      {"ambertide-tray:notice?", std::nullopt},
      {"ambertide-tray:notice?event=", std::nullopt},
      {"ambertide-tray:notice?event=abc", std::nullopt},
      {"ambertide-tray:notice?event=1\x01", std::nullopt},
      {"ambertide-tray:notice?event=0", std::nullopt},
      {"ambertide-tray:", std::nullopt},
      {"0", std::nullopt},
      {"-3", std::nullopt},
      {"-0", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999999999", std::nullopt},
      {std::string("12\0", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseNotice(c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

TEST(EscapeXML, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a & b < c > d", "a &amp; b &lt; c &gt; d"},
      {"\"q\" 'a'", "&#34;q&#34; &#39;a&#39;"},
      {"tab\tlf\ncr\r", "tab&#x9;lf&#xA;cr&#xD;"},
      {std::string("nul\0bell\x07", 9), "nul\uFFFDbell\uFFFD"},
      {"\xff", "\uFFFD"},
      {"\xef\xbf\xbe", "\uFFFD"},  // U+FFFE is not allowed in XML
      {"Grüße 😀", "Grüße 😀"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeXML(c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

TEST(ToastXML, WithAndWithoutLaunch) {
  EXPECT_EQ(ToastXML(Notification{"A & B", "line 1\nline 2", true, 12}),
            "<toast duration=\"long\" activationType=\"protocol\" launch=\"ambertide-tray:notice?event=12\">"
            "<visual><binding template=\"ToastGeneric\"><text>A &amp; B</text><text>line 1&#xA;line 2</text>"
            "</binding></visual></toast>");
  EXPECT_EQ(ToastXML(Notification{"Sign in to use <b>X</b>", "b", true, 0}),
            "<toast duration=\"long\"><visual><binding template=\"ToastGeneric\"><text>Sign in to use "
            "&lt;b&gt;X&lt;/b&gt;</text><text>b</text></binding></visual></toast>");
  EXPECT_EQ(
      ToastXML(Notification{"t", "b", false, -1}),
      "<toast duration=\"short\"><visual><binding template=\"ToastGeneric\"><text>t</text><text>b</text>"
      "</binding></visual></toast>");
}

TEST(Registration, Values) {
  EXPECT_EQ(AppIdentityValues("C:\\Users\\a\\AppData\\Local\\Ambertide\\notification.png"),
            (std::vector<RegistryValue>{
                {"Software\\Classes\\AppUserModelId\\Ambertide.Tray", "DisplayName", "Ambertide"},
                {"Software\\Classes\\AppUserModelId\\Ambertide.Tray", "IconUri",
                 "C:\\Users\\a\\AppData\\Local\\Ambertide\\notification.png"},
            }));
  EXPECT_EQ(URISchemeValues("C:\\Program Files\\Ambertide\\ambertide-tray.exe"),
            (std::vector<RegistryValue>{
                {"Software\\Classes\\ambertide-tray", "", "URL:Ambertide notification"},
                {"Software\\Classes\\ambertide-tray", "URL Protocol", ""},
                {"Software\\Classes\\ambertide-tray\\shell\\open\\command", "",
                 "\"C:\\Program Files\\Ambertide\\ambertide-tray.exe\" -window notice -event \"%1\""},
            }));
}

}  // namespace
}  // namespace ambertide::tray::notify
