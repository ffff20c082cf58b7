#include "tray/menu/menu.h"

#include <gtest/gtest.h>

#include "tray/i18n/i18n.h"

namespace ambertide::tray::menu {
namespace {

const Item* Find(const Model& m, std::string_view id) {
  for (const auto& item : m.items) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

view::View Protected() {
  view::View v;
  v.State = "protected";
  v.Icon = "protected";
  v.Title = "You're protected";
  v.Lang = "en";
  return v;
}

TEST(Build, AtStart) {
  Model m = Build(nullptr, "en");
  EXPECT_EQ(m.icon, "off");
  EXPECT_EQ(m.tooltip, "Ambertide");
  EXPECT_EQ(m.lang, "en");
  const std::vector<Item> want = {
      {"status", "Checking protection…", "", true, false},
      {"signIn", "Sign in…", "Sign in with your work account to finish setting up Ambertide", false, true},
      {},
      {"open", "Open Ambertide", "Show protection status and today's activity", true, true},
      {"details", "Details…", "Every protection check, covered apps and diagnostics", true, true},
      {"help", "Get help…", "Your organization's help page", false, true},
      {"report", "Report an issue…", "Send your IT team a report, with diagnostics if you allow it", false,
       true},
      {},
      {"sync", "Sync policy", "Get your company's latest policy now", true, true},
      {"update", "Check for updates", "", true, true},
      {},
      {"quit", "Quit Ambertide menu", "Protection keeps running", true, true},
  };
  EXPECT_EQ(m.items, want);
}

TEST(Build, AtStartInTheOSLanguage) {
  Model m = Build(nullptr, "fr");
  EXPECT_EQ(m.lang, "fr");
  EXPECT_EQ(m.tooltip, "Ambertide");
  EXPECT_EQ(Find(m, kStatus)->title, "Vérification de la protection…");
  EXPECT_EQ(Find(m, kQuit)->tooltip, "La protection reste active");
}

TEST(Build, FollowsTheView) {
  struct Case {
    std::string name;
    std::function<void(view::View&)> edit;
    bool sign_in, help, report, sync, update;
  };
  const Case cases[] = {
      {"nothing offered", [](view::View&) {}, false, false, false, false, false},
      {"sign in", [](view::View& v) { v.CanSignIn = true; }, true, false, false, false, false},
      {"help", [](view::View& v) { v.HelpURL = "https://help.example"; }, false, true, false, false, false},
      {"report", [](view::View& v) { v.CanReport = true; }, false, false, true, false, false},
      {"sync", [](view::View& v) { v.CanSync = true; }, false, false, false, true, false},
      {"update", [](view::View& v) { v.CanUpdate = true; }, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    view::View v = Protected();
    c.edit(v);
    Model m = Build(&v, "de");
    EXPECT_EQ(Find(m, kSignIn)->visible, c.sign_in) << c.name;
    EXPECT_EQ(Find(m, kHelp)->visible, c.help) << c.name;
    EXPECT_EQ(Find(m, kReport)->visible, c.report) << c.name;
    EXPECT_TRUE(Find(m, kSync)->visible) << c.name;
    EXPECT_EQ(Find(m, kSync)->enabled, c.sync) << c.name;
    EXPECT_TRUE(Find(m, kUpdate)->visible) << c.name;
    EXPECT_EQ(Find(m, kUpdate)->enabled, c.update) << c.name;
    EXPECT_TRUE(Find(m, kStatus)->visible);
    EXPECT_FALSE(Find(m, kStatus)->enabled);
    EXPECT_TRUE(Find(m, kOpen)->visible && Find(m, kDetails)->visible && Find(m, kQuit)->visible);
  }
}

TEST(Build, TitlesInTheViewLanguage) {
  view::View v = Protected();
  v.State = "attention";
  v.Icon = "attention";
  v.Lang = "de";
  v.Title = "Handlungsbedarf";
  Model m = Build(&v, "fr");
  EXPECT_EQ(m.lang, "de");
  EXPECT_EQ(m.icon, "attention");
  EXPECT_EQ(m.tooltip, "Ambertide: Handlungsbedarf");
  EXPECT_EQ(Find(m, kStatus)->title, "Handlungsbedarf");
  EXPECT_EQ(Find(m, kOpen)->title, "Ambertide öffnen");
  EXPECT_EQ(Find(m, kSync)->tooltip, "Die neueste Richtlinie Ihres Unternehmens jetzt abrufen");
  v.Lang = "fr";
  EXPECT_EQ(Build(&v, "de").tooltip, "Ambertide\u00a0: Handlungsbedarf");
}

TEST(ActionOf, EveryItem) {
  EXPECT_EQ(ActionOf(kStatus), Action::kNone);
  EXPECT_EQ(ActionOf(""), Action::kNone);
  EXPECT_EQ(ActionOf(kSignIn), Action::kShowSignIn);
  EXPECT_EQ(ActionOf(kOpen), Action::kTogglePopover);
  EXPECT_EQ(ActionOf(kDetails), Action::kShowDetails);
  EXPECT_EQ(ActionOf(kHelp), Action::kOpenHelp);
  EXPECT_EQ(ActionOf(kReport), Action::kShowReport);
  EXPECT_EQ(ActionOf(kSync), Action::kSyncPolicy);
  EXPECT_EQ(ActionOf(kUpdate), Action::kCheckUpdate);
  EXPECT_EQ(ActionOf(kQuit), Action::kQuit);
  EXPECT_EQ(ActionOf("Quit"), Action::kNone);
}

std::vector<std::string>* g_misses = nullptr;
void RecordMiss(std::string_view lang, std::string_view text) {
  g_misses->push_back(std::string(lang) + ": " + std::string(text));
}

TEST(Build, EveryTextIsInEveryCatalogue) {
  std::vector<std::string> misses;
  g_misses = &misses;
  i18n::SetMissHook(&RecordMiss);
  for (std::string lang : {"de", "fr", "sq"}) {
    Build(nullptr, lang);
    view::View v = Protected();
    v.Lang = lang;
    Build(&v, lang);
  }
  i18n::SetMissHook(nullptr);
  g_misses = nullptr;
  EXPECT_TRUE(misses.empty()) << ::testing::PrintToString(misses);
}

}  // namespace
}  // namespace ambertide::tray::menu
