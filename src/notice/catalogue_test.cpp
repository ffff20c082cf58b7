#include "notice/catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "notice/messages.h"

namespace ambertide::notice {
namespace {

const std::vector<std::string> kCategoryKeys = {"address",
                                                "bank_account",
                                                "card_security_code",
                                                "credential",
                                                "crypto_wallet",
                                                "custom",
                                                "device_id",
                                                "edm",
                                                "email",
                                                "health_id",
                                                "identifier",
                                                "identity_document",
                                                "location",
                                                "national_id",
                                                "network",
                                                "payment_card",
                                                "person_name",
                                                "personal_date",
                                                "phone",
                                                "postal_code",
                                                "social_security",
                                                "special_category",
                                                "tax_id",
                                                "url",
                                                "vehicle_id"};

TEST(CatalogueTest, EmbeddedCatalogueDecodes) { ASSERT_TRUE(Init()) << Init().error().text(); }

TEST(CatalogueTest, EveryCategoryHasBothLabelsInEveryLanguage) {
  const Catalogue& c = EmbeddedCatalogue();
  EXPECT_EQ(c.categories.size(), kCategoryKeys.size());
  for (const auto& key : kCategoryKeys) {
    auto it = c.categories.find(key);
    ASSERT_NE(it, c.categories.end()) << key;
    EXPECT_EQ(it->second.size(), kLanguages.size()) << key;
    for (auto lang : kLanguages) {
      auto l = it->second.find(lang);
      ASSERT_NE(l, it->second.end()) << key << " " << lang;
      EXPECT_FALSE(l->second.label.empty()) << key << " " << lang;
      EXPECT_FALSE(l->second.label_plural.empty()) << key << " " << lang;
    }
  }
}

TEST(CatalogueTest, DefaultTextsExistWithTheirPlaceholders) {
  const Catalogue& c = EmbeddedCatalogue();
  for (auto lang : kLanguages) {
    SCOPED_TRACE(lang);
    std::string block = DefaultBlockMessage(lang);
    std::string mask = DefaultMaskMessage(lang);
    std::string warn = DefaultWarnMessage(lang);
    for (const std::string& text : {block, warn}) {
      EXPECT_NE(text.find("{org}"), std::string::npos) << text;
      EXPECT_NE(text.find("{categories}"), std::string::npos) << text;
      EXPECT_NE(text.find("{app}"), std::string::npos) << text;
    }
    EXPECT_NE(mask.find("{categories}"), std::string::npos) << mask;
    EXPECT_NE(mask.find("{app}"), std::string::npos) << mask;
  }
  EXPECT_NE(DefaultMaskMessage("en").find("Ambertide"), std::string::npos);
  EXPECT_EQ(c.default_block_messages.size(), kLanguages.size());
  EXPECT_EQ(c.default_mask_messages.size(), kLanguages.size());
  EXPECT_EQ(c.default_warn_messages.size(), kLanguages.size());
}

TEST(CatalogueTest, DecodeRefusesWrongShapes) {
  for (std::string_view bad : {
           R"({"categories":{"email":{"en":{"label":1}}}})",
           R"({"categories":[]})",
           R"({"default_block_messages":{"en":null,"de":2}})",
           R"({"default_mask_message":{}})",
           R"({"categories":{"email":{"en":{"label":"e","plural":"x"}}}})",
           "{",
       }) {
    EXPECT_FALSE(DecodeCatalogue(bad)) << bad;
  }
  auto ok = DecodeCatalogue(R"({"categories":{"email":{"en":{"label":"e","label_plural":"es"}}},)"
                            R"("default_warn_messages":{"en":"w"}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->categories.at("email").at("en").label_plural, "es");
  EXPECT_EQ(ok->default_warn_messages.at("en"), "w");
}

TEST(LabelTest, UnknownKeysAndLanguages) {
  EXPECT_EQ(Label("email", "de"), "E-Mail-Adresse");
  EXPECT_EQ(Label("no_such_category", "fr"), Label("custom", "fr"));
  EXPECT_EQ(Label("email", "es"), Label("email", "en"));  // the English label stands in
  EXPECT_EQ(Labels({"phone", "bogus", "email"}, "it"),
            (std::vector<std::string>{"numero di telefono", "dati aziendali interni", "indirizzo e-mail"}));
}

TEST(RenderTest, FillsPlaceholdersOnceFromLeftToRight) {
  struct Case {
    std::string tmpl;
    std::vector<std::string> categories;
    std::string org;
    std::string lang;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"{categories}", {"email", "phone"}, "", "de", "E-Mail-Adresse, Telefonnummer"},
      {"{categories}", {"bogus"}, "", "en", "internal company data"},
      {"{categories} / {org}", {}, "", "en", "this data / Your organization"},
      {"{categories} / {org}", {}, "", "de", "diese Daten / Ihre Organisation"},
      {"{categories} / {org}", {}, "", "fr", "ces données / Votre organisation"},
      {"{categories} / {org}", {}, "", "it", "questi dati / La tua organizzazione"},
      {"{categories} / {org}", {}, "", "sq", "këto të dhëna / Organizata juaj"},
      {"{categories} / {org}", {}, "Acme", "es", " / Acme"},  // no built-in texts for other languages
      {"{categories} and {categories}", {"url"}, "", "en", "web address and web address"},
      {"{app}{org}{app", {}, "{app}", "en", "Chat{app}{app"},  // a replaced text is not searched again
      {"{ {apps} {}", {}, "", "en", "{ {apps} {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl + " " + c.lang);
    EXPECT_EQ(Render(c.tmpl, "Chat", c.categories, c.org, c.lang), c.want);
  }
}

TEST(MessagesTextTest, BlockMaskWarnInEveryLanguage) {
  struct Case {
    std::string lang;
    std::string block;
    std::string mask;
    std::string warn;
  };
  const std::vector<Case> cases = {
      {"en", "Acme doesn't allow sending email address to ChatGPT, so your message was blocked.",
       "Ambertide replaced email address in your message before it reached ChatGPT.",
       "Your message to ChatGPT contains email address. Acme asks you to confirm before it is sent."},
      {"de",
       "Acme erlaubt nicht, E-Mail-Adresse an ChatGPT zu senden. Deshalb wurde Ihre Nachricht blockiert.",
       "Ambertide hat E-Mail-Adresse in Ihrer Nachricht ersetzt, bevor sie ChatGPT erreicht hat.",
       "Ihre Nachricht an ChatGPT enthält E-Mail-Adresse. Acme bittet Sie, das Senden zu bestätigen."},
      {"fr", "Acme ne permet pas d'envoyer adresse e-mail à ChatGPT. Votre message a donc été bloqué.",
       "Ambertide a remplacé adresse e-mail dans votre message avant qu'il n'atteigne ChatGPT.",
       "Votre message destiné à ChatGPT contient adresse e-mail. Acme vous demande de confirmer avant "
       "l'envoi."},
      {"it",
       "Acme non consente di inviare indirizzo e-mail a ChatGPT, quindi il tuo messaggio è stato bloccato.",
       "Ambertide ha sostituito indirizzo e-mail nel tuo messaggio prima che arrivasse a ChatGPT.",
       "Il tuo messaggio per ChatGPT contiene indirizzo e-mail. Acme ti chiede di confermare prima "
       "dell'invio."},
      {"sq",
       "Acme nuk lejon dërgimin e mesazheve që përmbajnë adresë emaili te ChatGPT, prandaj mesazhi juaj u "
       "bllokua.",
       "Ambertide zëvendësoi adresë emaili në mesazhin tuaj përpara se të arrinte te ChatGPT.",
       "Mesazhi juaj për ChatGPT përmban adresë emaili. Acme ju kërkon të konfirmoni përpara se të "
       "dërgohet."},
  };
  Messages m{.OrgName = "Acme"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    EXPECT_EQ(m.Block("ChatGPT", {"email"}, c.lang), c.block);
    EXPECT_EQ(m.Mask("ChatGPT", {"email"}, c.lang), c.mask);
    EXPECT_EQ(m.Warn("ChatGPT", {"email"}, c.lang), c.warn);
  }
}

TEST(MessagesTextTest, OrganizationTextsAndFallbacks) {
  Messages org{.BlockMessage = "{org} says no to {app} ({categories}).",
               .MaskMessage = "Masked for {app}: {categories}.",
               .ApprovedAlternativeText = "Use Copilot instead.",
               .OrgName = ""};
  EXPECT_EQ(org.Block("Gemini", {}, "de"),
            "Ihre Organisation says no to Gemini (diese Daten). Use Copilot instead.");
  EXPECT_EQ(org.Mask("Gemini", {"phone"}, "fr"), "Masked for Gemini: numéro de téléphone.");
  // The organization has no warning text of its own; the alternative belongs to blocks only.
  EXPECT_EQ(
      org.Warn("Gemini", {}, "en"),
      "Your message to Gemini contains this data. Your organization asks you to confirm before it is sent.");
  Messages none{.ApprovedAlternativeText = "Use Copilot instead."};
  EXPECT_TRUE(none.Block("Gemini", {}, "en").ends_with(" Use Copilot instead."));
  EXPECT_EQ(none.Mask("Gemini", {}, "en").find("Copilot"), std::string::npos);
  EXPECT_EQ(none.Block("Gemini", {}, "es"), " Use Copilot instead.");  // unknown language: empty default
}

TEST(MessagesTextTest, LanguageFor) {
  EXPECT_EQ((Messages{.Language = "it"}.LanguageFor("de")), "it");
  EXPECT_EQ((Messages{.Language = "es"}.LanguageFor("de")), "de");
  EXPECT_EQ((Messages{}.LanguageFor("sq")), "sq");
  EXPECT_EQ((Messages{}.LanguageFor("es")), "en");
  EXPECT_EQ((Messages{}.LanguageFor("")), "en");
}

}  // namespace
}  // namespace ambertide::notice
