#include "tray/notify/notify.h"

#include <gtest/gtest.h>

#include "tray/i18n/i18n.h"
#include "tray/notify/test_support.h"

namespace ambertide::tray::notify {
namespace {

using testing::Ev;
using testing::FakeRenderer;
using testing::Masked;

policy::Messages Org(std::string org = "Acme") {
  policy::Messages m;
  m.OrgName = std::move(org);
  return m;
}

struct EventCase {
  std::string name;
  events::Event event;
  policy::Messages messages;
  Notification want;
};

void RunEvents(const std::vector<EventCase>& cases, std::string_view lang = "en") {
  for (const auto& c : cases) {
    EXPECT_EQ(ForEvent(lang, c.event, c.messages, FakeRenderer()), c.want) << c.name;
  }
}

events::Event WithAlternative(events::Event e, std::string alternative) {
  e.alternative = std::move(alternative);
  return e;
}

events::Event WithCategories(events::Event e, std::vector<std::string> categories) {
  e.categories = std::move(categories);
  return e;
}

events::Event WithFiles(events::Event e, int64_t files) {
  e.files_blocked = files;
  return e;
}

TEST(ForEvent, BlockedApp) {
  RunEvents({
      {"org and alternative",
       WithAlternative(Ev(7, "DeepSeek", "blocked", "ai_app_blocked"), "ChatGPT"),
       Org(),
       {"DeepSeek is blocked", "DeepSeek is not approved by Acme. Use ChatGPT instead.", true, 7}},
      {"org only",
       Ev(7, "DeepSeek", "blocked", "ai_app_blocked"),
       Org(),
       {"DeepSeek is blocked", "DeepSeek is not approved by Acme.", true, 7}},
      {"alternative only",
       WithAlternative(Ev(7, "DeepSeek", "blocked", "ai_app_blocked"), "ChatGPT"),
       Org(""),
       {"DeepSeek is blocked", "DeepSeek is not approved by your organization. Use ChatGPT instead.", true,
        7}},
      {"neither",
       Ev(7, "DeepSeek", "blocked", "ai_app_blocked"),
       Org(""),
       {"DeepSeek is blocked", "DeepSeek is not approved by your organization.", true, 7}},
  });
}

TEST(ForEvent, WarnPersonalAccountToleratedSignIn) {
  policy::Messages fr = Org();
  fr.Language = "fr";
  RunEvents({
      {"warn",
       WithCategories(Ev(3, "ChatGPT", "warn"), {"email", "iban"}),
       Org(),
       {"Confirm before sending to ChatGPT", "warn[en|ChatGPT|email,iban|Acme]", true, 3}},
      {"warn in the messages' notice language",
       Ev(3, "ChatGPT", "warn"),
       fr,
       {"Confirm before sending to ChatGPT", "warn[fr|ChatGPT||Acme]", true, 3}},
      {"personal account, org",
       Ev(4, "Claude", "blocked", "personal_account_blocked"),
       Org(),
       {"Personal account blocked in Claude",
        "Use your Acme workspace in Claude. Personal accounts aren't allowed there.", true, 4}},
      {"personal account, no org",
       Ev(4, "Claude", "blocked", "personal_account_blocked"),
       Org(""),
       {"Personal account blocked in Claude",
        "Use your work account in Claude. Personal accounts aren't allowed there.", true, 4}},
      {"tolerated",
       Ev(5, "Perplexity", "notice", "ai_app_tolerated"),
       Org(),
       {"Perplexity is not approved", "Perplexity is allowed but not approved. Don't paste company data.",
        false, 5}},
      {"sign-in required opens nothing",
       Ev(6, "Gemini", "blocked", "sign_in_required"),
       Org(),
       {"Sign in to use Gemini",
        "AI apps are blocked on this device until you sign in to Ambertide with your work account.", true,
        0}},
  });
}

TEST(ForEvent, OtherBlocks) {
  policy::Messages with_block = Org();
  with_block.BlockMessage = "Ask IT first.";
  RunEvents({
      {"reason with a suffix",
       Ev(9, "ChatGPT", "blocked", "file_blocked:policy-7"),
       Org(),
       {"Message blocked in ChatGPT", "The file contains data your company doesn't allow in AI apps.", true,
        9}},
      {"files blocked make it an upload",
       WithFiles(Ev(9, "ChatGPT", "blocked", "sensitive_data_blocked"), 2),
       Org(),
       {"Upload blocked in ChatGPT", "It contained data your company doesn't allow in AI apps.", true, 9}},
      {"an upload reason",
       Ev(9, "ChatGPT", "blocked", "image_blocked"),
       Org(),
       {"Upload blocked in ChatGPT", "Your company doesn't allow images in AI apps.", true, 9}},
      {"an upload reason with a suffix",
       Ev(9, "ChatGPT", "blocked", "uninspectable_upload:zip"),
       Org(),
       {"Upload blocked in ChatGPT", "Ambertide couldn't read the document to check it, so it wasn't sent.",
        true, 9}},
      {"data reason with categories names the data",
       WithCategories(Ev(9, "ChatGPT", "blocked", "sensitive_data_blocked"), {"email"}),
       Org(),
       {"Message blocked in ChatGPT", "block[en|ChatGPT|email|]", true, 9}},
      {"data reason without categories",
       Ev(9, "ChatGPT", "blocked", "sensitive_data_blocked"),
       Org(),
       {"Message blocked in ChatGPT", "It contained data your company doesn't allow in AI apps.", true, 9}},
      {"categories on a non-data reason",
       WithCategories(Ev(9, "ChatGPT", "blocked", "model_not_allowed"), {"email"}),
       Org(),
       {"Message blocked in ChatGPT", "Your company doesn't allow this AI model.", true, 9}},
      {"the organization's block message",
       Ev(9, "ChatGPT", "blocked", "model_not_allowed"),
       with_block,
       {"Message blocked in ChatGPT", "block[en|ChatGPT||Ask IT first.]", true, 9}},
      {"an unknown reason",
       Ev(9, "ChatGPT", "blocked", "quota"),
       Org(),
       {"Message blocked in ChatGPT", "Your company's policy blocked it.", true, 9}},
      {"no reason",
       Ev(9, "ChatGPT", "blocked"),
       Org(),
       {"Message blocked in ChatGPT", "Your company's policy blocked it.", true, 9}},
  });
}

TEST(ForEvent, Masking) {
  policy::Messages with_mask = Org();
  with_mask.MaskMessage = "We masked it.";
  RunEvents({
      {"one item",
       Masked(11, "ChatGPT", {{"email", "email address", 1}}),
       Org(),
       {"1 item masked in ChatGPT",
        "email address replaced before sending. ChatGPT still gets your question.", false, 11}},
      {"two kinds",
       Masked(11, "ChatGPT", {{"email", "email address", 3}, {"phone", "phone number", 1}}),
       Org(),
       {"4 items masked in ChatGPT",
        "email address ×3 and phone number replaced before sending. ChatGPT still gets your question.", false,
        11}},
      {"three kinds",
       Masked(11, "ChatGPT", {{"a", "name", 1}, {"b", "email address", 2}, {"c", "IBAN", 1}}),
       Org(),
       {"4 items masked in ChatGPT",
        "name, email address ×2 and IBAN replaced before sending. ChatGPT still gets your question.", false,
        11}},
      {"the organization's mask message",
       Masked(11, "ChatGPT", {{"a", "name", 2}}, {"person"}),
       with_mask,
       {"2 items masked in ChatGPT", "mask[en|ChatGPT|person|We masked it.]", false, 11}},
      {"any other kind counts as masking",
       Ev(12, "Claude", "notice", "something_new"),
       Org(),
       {"0 items masked in Claude", " replaced before sending. Claude still gets your question.", false, 12}},
      {"a label-less kind shows its key",
       Masked(11, "ChatGPT", {{"iban", "", 2}}),
       Org(),
       {"2 items masked in ChatGPT", "iban ×2 replaced before sending. ChatGPT still gets your question.",
        false, 11}},
  });
}

TEST(ForEvent, InTheTrayLanguage) {
  Notification n = ForEvent("de", Masked(2, "ChatGPT", {{"email", "E-Mail-Adresse", 2}, {"p", "Telefon", 1}}),
                            Org(), FakeRenderer());
  EXPECT_EQ(n.Title, "3 Elemente in ChatGPT maskiert");
  EXPECT_EQ(n.Body,
            "E-Mail-Adresse ×2 und Telefon vor dem Senden ersetzt. ChatGPT erhält Ihre Frage trotzdem.");
  n = ForEvent("sq", WithCategories(Ev(3, "ChatGPT", "blocked", "sensitive_data_blocked"), {"x"}), Org(),
               FakeRenderer());
  EXPECT_EQ(n.Title, "Mesazhi u bllokua në ChatGPT");
  EXPECT_EQ(n.Body, "block[sq|ChatGPT|x|]");
}

TEST(ForEvent, HostileTextsAreCleanedAndCut) {
  std::string long_app(500, 'A');
  events::Event e = Masked(1, "<b>Chat\x01GPT</b>\n\t", {{"k", "email\x1b[31m address", -7}, {"j", "x", 5}});
  Notification n = ForEvent("en", e, Org(), FakeRenderer());
  EXPECT_EQ(n.Title, "5 items masked in <b>Chat GPT</b>");
  EXPECT_EQ(n.Body,
            "email [31m address and x ×5 replaced before sending. <b>Chat GPT</b> still gets your question.");

  n = ForEvent("en", Ev(1, long_app, "blocked", "ai_app_blocked"), Org(std::string(1000, 'O')),
               FakeRenderer());
  EXPECT_EQ(n.Title, std::string(63, 'A') + "… is blocked");
  EXPECT_LT(n.Body.size(), 250u);

  // Absurd counts are capped, and their sum does not overflow.
  n = ForEvent("en", Masked(1, "X", {{"a", "a", INT64_MAX}, {"b", "b", INT64_MAX}}), Org(), FakeRenderer());
  EXPECT_EQ(n.Title, "1000000000 items masked in X");
  EXPECT_EQ(n.Body, "a ×1000000000 and b ×1000000000 replaced before sending. X still gets your question.");

  // Only so many kinds are listed.
  std::vector<events::Count> many;
  for (int i = 0; i < 500; ++i) many.push_back({"k" + std::to_string(i), "kind" + std::to_string(i), 1});
  n = ForEvent("en", Masked(1, "X", many), Org(), FakeRenderer());
  EXPECT_EQ(n.Title, "500 items masked in X");
  EXPECT_NE(n.Body.find("kind19 replaced"), std::string::npos);
  EXPECT_EQ(n.Body.find("kind20"), std::string::npos);

  // Invalid UTF-8 reads as U+FFFD.
  n = ForEvent("en", Ev(1, "Chat\xff\xfeGPT", "notice", "ai_app_tolerated"), Org(), FakeRenderer());
  EXPECT_EQ(n.Title, "Chat\uFFFD\uFFFDGPT is not approved");
}

TEST(ForEvent, WithoutARendererTheTraysOwnSentencesStandIn) {
  policy::Messages m = Org();
  m.BlockMessage = "x";
  m.MaskMessage = "y";
  NoticeRenderer none;
  EXPECT_EQ(ForEvent("en", Ev(1, "A", "blocked", "file_too_large"), m, none).Body,
            "The file is too large for Ambertide to check, so it wasn't sent.");
  EXPECT_EQ(ForEvent("en", Masked(1, "A", {{"k", "name", 1}}), m, none).Body,
            "name replaced before sending. A still gets your question.");
  EXPECT_EQ(ForEvent("en", Ev(1, "A", "warn"), m, none).Body, "");
}

TEST(DisplayText, Table) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"ChatGPT", 64, "ChatGPT"},
      {"  two   words ", 64, "two words"},
      {"line\nbreak\r\ttab", 64, "line break tab"},
      {"zero\u200bwidth", 64, "zero width"},
      {"bidi\u202eoverride", 64, "bidi override"},
      {"Le Chat", 7, "Le Chat"},
      {"Le Chat!", 7, "Le Cha…"},
      {"abc def", 5, "abc…"},
      {"Grüße aus Tiranë", 8, "Grüße a…"},
      {"\x80\x80", 64, "\uFFFD\uFFFD"},
      {"", 64, ""},
      {"\n\t ", 64, ""},
      {"abc", 0, ""},
      {"abc", 1, "…"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DisplayText(c.in, c.max), c.want) << c.in;
  }
}

TEST(Kinds, Table) {
  EXPECT_EQ(Kinds({}, "en"), "");
  EXPECT_EQ(Kinds({{"email address", 3}}, "en"), "email address ×3");
  EXPECT_EQ(Kinds({{"email address", 1}}, "en"), "email address");
  EXPECT_EQ(Kinds({{"email address", 0}}, "en"), "email address");
  EXPECT_EQ(Kinds({{"a", 1}, {"b", 2}}, "en"), "a and b ×2");
  EXPECT_EQ(Kinds({{"a", 1}, {"b", 1}, {"c", 1}, {"d", 4}}, "fr"), "a, b, c et d ×4");
}

TEST(ReasonText, BaseReasonUpToItsFirstColon) {
  EXPECT_EQ(ReasonText("file_blocked:policy-7:x"),
            "The file contains data your company doesn't allow in AI apps.");
  EXPECT_EQ(ReasonText("file_blocked"), "The file contains data your company doesn't allow in AI apps.");
  EXPECT_EQ(ReasonText(":file_blocked"), "Your company's policy blocked it.");
  EXPECT_EQ(ReasonText("browser_dlp_unsupported_upload"),
            "Ambertide can't check this kind of file, so it wasn't uploaded.");
}

view::View V(std::string state, std::string message = "msg", std::string lang = "en") {
  view::View v;
  v.State = std::move(state);
  v.Message = std::move(message);
  v.Lang = std::move(lang);
  return v;
}

TEST(ForStateChange, Table) {
  struct Case {
    std::string from, to;
    std::optional<Notification> want;
  };
  const std::string setup_body =
      "Ambertide is set up on this device. msg Find Ambertide in the notification area at the bottom right "
      "(behind ^ if it's hidden).";
  const Case cases[] = {
      {"protected", "attention", Notification{"Protection needs attention", "msg", true, 0}},
      {"paused", "attention", Notification{"Protection needs attention", "msg", true, 0}},
      {"protected", "ai_paused", Notification{"AI apps paused", "msg", true, 0}},
      {"attention", "off", Notification{"Protection is off", "msg", true, 0}},
      {"attention", "protected", Notification{"You're protected again", "msg", false, 0}},
      {"ai_paused", "protected", Notification{"You're protected again", "msg", false, 0}},
      {"off", "protected", Notification{"You're protected again", "msg", false, 0}},
      {"setup", "protected", Notification{"You're protected", setup_body, false, 0}},
      {"paused", "protected", std::nullopt},
      {"update", "protected", std::nullopt},
      {"protected", "paused", std::nullopt},
      {"protected", "setup", std::nullopt},
      {"protected", "update", std::nullopt},
      {"attention", "attention", std::nullopt},
      {"off", "off", std::nullopt},
  };
  for (const auto& c : cases) {
    view::View from = V(c.from), to = V(c.to);
    EXPECT_EQ(ForStateChange(&from, &to), c.want) << c.from << " -> " << c.to;
  }
  view::View v = V("off");
  EXPECT_EQ(ForStateChange(nullptr, &v), std::nullopt);
  EXPECT_EQ(ForStateChange(&v, nullptr), std::nullopt);
}

TEST(ForStateChange, InTheNewViewsLanguage) {
  view::View from = V("setup", "m", "en"), to = V("protected", "Geschützt.", "de");
  auto n = ForStateChange(&from, &to);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Title, "Sie sind geschützt");
  EXPECT_EQ(n->Body,
            "Ambertide ist auf diesem Gerät eingerichtet. Geschützt. Sie finden Ambertide im Infobereich "
            "unten rechts "
            "(hinter ^, falls es ausgeblendet ist).");
}

TEST(ForPaste, TitleAndBody) {
  EXPECT_EQ(ForPaste("en", "ChatGPT", "chatgpt.com"),
            (Notification{
                "Pasting into ChatGPT?",
                "Ambertide can't check what you paste into the ChatGPT app. Use chatgpt.com in your browser "
                "for company data.",
                false, 0}));
  EXPECT_EQ(ForPaste("fr", "ChatGPT", "chatgpt.com").Title, "Coller dans ChatGPT\u00a0?");
}

std::vector<std::string>* g_misses = nullptr;
void RecordMiss(std::string_view lang, std::string_view text) {
  g_misses->push_back(std::string(lang) + ": " + std::string(text));
}

TEST(Notifications, EveryTextIsInEveryCatalogue) {
  std::vector<events::Event> events = {
      Ev(1, "A", "blocked", "ai_app_blocked"),
      WithAlternative(Ev(1, "A", "blocked", "ai_app_blocked"), "B"),
      Ev(1, "A", "warn"),
      Ev(1, "A", "blocked", "personal_account_blocked"),
      Ev(1, "A", "notice", "ai_app_tolerated"),
      Ev(1, "A", "blocked", "sign_in_required"),
      Ev(1, "A", "blocked", "quota"),
      WithFiles(Ev(1, "A", "blocked", "quota"), 1),
      Masked(1, "A", {{"a", "a", 1}}),
      Masked(1, "A", {{"a", "a", 1}, {"b", "b", 2}}),
  };
  for (std::string_view reason :
       {"sensitive_data_blocked", "sensitive_data_volume", "file_blocked", "file_too_large",
        "file_unreadable", "file_analysis_pending", "masking_unavailable", "model_not_allowed",
        "image_blocked", "document_pii_blocked", "document_unreadable", "document_contains_sensitive_data",
        "uninspectable_upload", "browser_dlp_uninspectable_upload", "browser_dlp_unsupported_upload"}) {
    events.push_back(Ev(1, "A", "blocked", std::string(reason)));
  }
  std::vector<std::string> misses;
  g_misses = &misses;
  i18n::SetMissHook(&RecordMiss);
  for (std::string lang : {"de", "fr", "sq"}) {
    for (const auto& e : events) {
      ForEvent(lang, e, Org(), FakeRenderer());
      ForEvent(lang, e, Org(""), FakeRenderer());
    }
    for (std::string from : {"setup", "attention", "protected"}) {
      for (std::string to : {"attention", "ai_paused", "off", "protected"}) {
        view::View a = V(from, "m", lang), b = V(to, "m", lang);
        ForStateChange(&a, &b);
      }
    }
    ForPaste(lang, "ChatGPT", "chatgpt.com");
  }
  i18n::SetMissHook(nullptr);
  g_misses = nullptr;
  EXPECT_TRUE(misses.empty()) << ::testing::PrintToString(misses);
}

}  // namespace
}  // namespace ambertide::tray::notify
