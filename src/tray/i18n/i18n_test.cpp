#include "tray/i18n/i18n.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <set>

#include "base/json_read.h"
#include "tray/i18n/catalog_data.h"

namespace ambertide::tray::i18n {
namespace {

// The "{N}" placeholders of a text (a scanner rather than std::regex, whose g++ 12 headers warn under the
// sanitizers).
std::set<std::string> Placeholders(std::string_view text) {
  std::set<std::string> out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '{') continue;
    size_t j = i + 1;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    if (j > i + 1 && j < text.size() && text[j] == '}') out.insert(std::string(text.substr(i, j - i + 1)));
  }
  return out;
}

TEST(T, TranslatesIntoACatalogueLanguage) {
  EXPECT_EQ(T("de", "Policy synced."), "Richtlinie synchronisiert.");
  EXPECT_EQ(T("fr", "Policy synced."), "Politique synchronisée.");
  EXPECT_EQ(T("sq", "Policy synced."), "Politika u sinkronizua.");
}

TEST(T, EnglishAndUnknownLanguagesKeepTheKey) {
  EXPECT_EQ(T("en", "Policy synced."), "Policy synced.");
  EXPECT_EQ(T("it", "Policy synced."), "Policy synced.");
  EXPECT_EQ(T("", "Policy synced."), "Policy synced.");
  EXPECT_EQ(T("de", "A text no catalogue has."), "A text no catalogue has.");
}

TEST(T, FillsPlaceholdersAfterTranslating) {
  EXPECT_EQ(T("en", "{0} items masked in {1}", 3, "ChatGPT"), "3 items masked in ChatGPT");
  EXPECT_EQ(T("de", "{0} items masked in {1}", 3, "ChatGPT"), "3 Elemente in ChatGPT maskiert");
  // The German translation names {1} before {0}.
  EXPECT_EQ(
      T("de", "Use your {0} workspace in {1}. Personal accounts aren't allowed there.", "Acme", "Claude"),
      "Verwenden Sie in Claude Ihren Arbeitsbereich von Acme. Private Konten sind dort nicht erlaubt.");
}

TEST(Fill, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"{1} before {0}", {"a", "b"}, "b before a"},
      {"{0} and {0} again", {"x"}, "x and x again"},
      {"no placeholders", {"x"}, "no placeholders"},
      {"{2} has no value", {"a", "b"}, "{2} has no value"},
      {"{01} is not {1}", {"a", "b"}, "{01} is not b"},
      {"{10}", {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "ten"}, "ten"},
      {"{} {x} {-1} {0", {"a"}, "{} {x} {-1} {0"},
      {"{{0}}", {"a"}, "{a}"},
      // A filled-in value is never searched again: an app named "{1}" stays as it is.
      {"{0} in {1}", {"{1}", "Chat"}, "{1} in Chat"},
      {"{99999999999999999999}", {"a"}, "{99999999999999999999}"},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fill(c.text, c.args), c.want) << c.text;
  }
}

TEST(ArgText, NumbersInDecimal) {
  EXPECT_EQ(T("en", "{0} {1} {2}", int64_t{-12}, size_t{7}, std::string("s")), "-12 7 s");
}

TEST(Match, Table) {
  struct Case {
    std::vector<std::string> candidates;
    std::string want;
  };
  const Case cases[] = {
      {{"fr-CA", "en-US"}, "fr"},
      {{"pt-BR", "de-DE"}, "en"},
      {{"de_DE.UTF-8"}, "de"},
      {{"sq_AL@euro"}, "sq"},
      {{"  SQ-al "}, "sq"},
      {{"C", "fr_FR"}, "fr"},
      {{"POSIX", "", "  ", "de"}, "de"},
      {{"c.UTF-8"}, "en"},
      {{"en"}, "en"},
      {{"deu"}, "en"},
      {{}, "en"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Match(c.candidates), c.want) << ::testing::PrintToString(c.candidates);
  }
}

TEST(Detect, PreferredUILanguagesWin) {
  auto env = [](std::string_view) -> std::optional<std::string> { return "de_DE.UTF-8"; };
  EXPECT_EQ(Detect({"fr-CA", "en-US"}, env), (std::vector<std::string>{"fr-CA", "en-US"}));
}

TEST(Detect, LocaleVariablesInOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;  // Match of the detected candidates
  };
  const Case cases[] = {
      {{{"LANG", "de_DE.UTF-8"}}, "de"},
      {{{"LANGUAGE", "sq:de"}, {"LANG", "fr_FR"}}, "sq"},
      {{{"LC_ALL", "C"}, {"LANG", "fr_FR"}}, "fr"},
      {{{"LANGUAGE", ""}, {"LC_MESSAGES", "fr_BE"}, {"LANG", "de_DE"}}, "fr"},
      {{{"LC_ALL", "it_IT"}, {"LANG", "de_DE"}}, "en"},
      {{}, "en"},
  };
  for (const auto& c : cases) {
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(Match(Detect({}, env)), c.want);
  }
}

TEST(Detect, LanguageUpToItsFirstColon) {
  auto env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "LANGUAGE") return "sq:de:fr";
    return std::nullopt;
  };
  EXPECT_EQ(Detect({}, env), (std::vector<std::string>{"sq"}));
}

TEST(OS, IsATrayLanguage) { EXPECT_TRUE(IsTrayLanguage(OS())); }

// ---- the catalogues themselves ----

TEST(Catalogues, OneForEveryTrayLanguageButEnglish) {
  std::vector<std::string> langs;
  for (const auto& c : EmbeddedCatalogs()) langs.emplace_back(c.lang);
  EXPECT_EQ(langs, (std::vector<std::string>{"de", "fr", "sq"}));
  EXPECT_TRUE(Keys("en").empty());
  EXPECT_TRUE(Keys("it").empty());
}

TEST(Catalogues, EveryLanguageHasEveryKey) {
  const auto reference = Keys("de");
  ASSERT_FALSE(reference.empty());
  for (std::string_view lang : {"fr", "sq"}) {
    const auto keys = Keys(lang);
    std::vector<std::string> missing, extra;
    std::set_difference(reference.begin(), reference.end(), keys.begin(), keys.end(),
                        std::back_inserter(missing));
    std::set_difference(keys.begin(), keys.end(), reference.begin(), reference.end(),
                        std::back_inserter(extra));
    EXPECT_TRUE(missing.empty()) << lang << " misses " << ::testing::PrintToString(missing);
    EXPECT_TRUE(extra.empty()) << lang << " has extra " << ::testing::PrintToString(extra);
  }
}

TEST(Catalogues, NoDuplicateKeysInAFile) {
  // Boost.JSON keeps the last of two equal keys; count the members of the raw text instead.
  for (const auto& c : EmbeddedCatalogs()) {
    auto doc = json::Parse(c.json);
    ASSERT_TRUE(doc.has_value()) << c.lang;
    size_t members = 0;
    for (size_t pos = 0; (pos = c.json.find("\n  \"", pos)) != std::string_view::npos; ++pos) ++members;
    EXPECT_EQ(members, doc->as_object().size()) << c.lang;
  }
}

TEST(Catalogues, EveryValueIsATranslationWithTheKeysPlaceholders) {
  for (const auto& c : EmbeddedCatalogs()) {
    for (const auto& key : Keys(c.lang)) {
      EXPECT_TRUE(HasTranslation(c.lang, key)) << c.lang << ": " << key;
      std::string_view value = Translate(c.lang, key);
      EXPECT_EQ(Placeholders(value), Placeholders(key)) << c.lang << ": " << key << " -> " << value;
      EXPECT_EQ(value.find_first_of("<>"), std::string_view::npos) << c.lang << ": " << value;
    }
  }
}

TEST(Catalogues, DateLayouts) {
  EXPECT_EQ(Translate("de", "Jan 2, 15:04"), "2.1., 15:04");
  EXPECT_EQ(Translate("fr", "Jan 2, 15:04"), "02/01, 15:04");
  EXPECT_EQ(Translate("sq", "Jan 2, 15:04"), "02.01., 15:04");
  EXPECT_EQ(Translate("en", "Jan 2, 15:04"), "Jan 2, 15:04");
}

TEST(Catalogues, AsOneJSONObjectForThePage) {
  const std::string& text = CatalogsJSON();
  auto doc = json::Parse(text);
  ASSERT_TRUE(doc.has_value());
  const auto& all = doc->as_object();
  EXPECT_EQ(all.size(), 3u);
  EXPECT_FALSE(all.contains("en"));
  EXPECT_EQ(all.at("de").as_object().at("Policy synced.").as_string(), "Richtlinie synchronisiert.");
  EXPECT_EQ(all.at("fr").as_object().size(), Keys("fr").size());
  // It stands inside a script element, so no raw "<" may appear.
  EXPECT_EQ(text.find('<'), std::string::npos);
}

std::vector<std::string>* g_misses = nullptr;
void RecordMiss(std::string_view lang, std::string_view text) {
  if (g_misses != nullptr) g_misses->push_back(std::string(lang) + ": " + std::string(text));
}

TEST(MissHook, ReportsTextsWithoutAnEntry) {
  std::vector<std::string> misses;
  g_misses = &misses;
  SetMissHook(&RecordMiss);
  T("de", "Policy synced.");
  T("de", "Not a key");
  T("it", "Not a key");  // no catalogue at all: nothing to miss
  T("en", "Not a key");
  SetMissHook(nullptr);
  g_misses = nullptr;
  EXPECT_EQ(misses, (std::vector<std::string>{"de: Not a key"}));
}

}  // namespace
}  // namespace ambertide::tray::i18n
