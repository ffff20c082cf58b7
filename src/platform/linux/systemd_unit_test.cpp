#include "platform/linux/systemd_unit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ambertide::platform::systemd {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(QuoteWordTest, QuotesAndEscapesOnlyWhatNeedsIt) {
  struct Case {
    std::string_view in;
    bool command_line;
    std::string_view want;
  };
  const Case cases[] = {
      {"/usr/bin/ambertide-agent", true, "/usr/bin/ambertide-agent"},
      {"-system-proxy", true, "-system-proxy"},
      {"/opt/My Apps/agent", true, R"("/opt/My Apps/agent")"},
      {"", true, R"("")"},
      {";", true, R"(";")"},
      {"100%", true, "100%%"},
      {"$HOME", true, "$$HOME"},
      {"$HOME", false, "$HOME"},
      {R"(a"b)", true, R"("a\"b")"},
      {R"(C:\x)", true, R"("C:\\x")"},
      {"it's", true, R"("it's")"},
      {"a\r\nb\x01", true, R"("a\r\nb\x01")"},
      {"ProgramData=/var/lib", false, "ProgramData=/var/lib"},
      {"ProgramData=/srv/my data", false, R"("ProgramData=/srv/my data")"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteWord(c.in, c.command_line), c.want) << c.in;
  EXPECT_EQ(CommandLine("/opt/a b/agent", {"-system-proxy"}), R"("/opt/a b/agent" -system-proxy)");
}

UnitSettings Settings() {
  UnitSettings s;
  s.display_name = "Ambertide Agent";
  s.description = "Steers this device's AI traffic to Ambertide, where prompts are masked.";
  s.exec_start = "/usr/bin/ambertide-agent -system-proxy";
  s.environment = {"ProgramData=/var/lib"};
  return s;
}

TEST(RenderUnitTest, NewUnitStartsAtBootAndRestartsAfterEveryFailure) {
  EXPECT_EQ(RenderUnit(Settings()),
            "[Unit]\n"
            "Description=Ambertide Agent\n"
            "X-Description=Steers this device's AI traffic to Ambertide, where prompts are masked.\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "StartLimitIntervalSec=0\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "NotifyAccess=main\n"
            "ExecStart=/usr/bin/ambertide-agent -system-proxy\n"
            "Environment=ProgramData=/var/lib\n"
            "Restart=on-failure\n"
            "RestartSec=1000ms\n"
            "KillMode=mixed\n"
            "TimeoutStopSec=30s\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST(SetKeyTest, ReplacesAddsAndKeepsEverythingElse) {
  const std::string unit =
      "# local changes by the administrator\n"
      "[Unit]\n"
      "Description=old\n"
      "\n"
      "[Service]\n"
      "User=ambertide\n"
      "ExecStart=/old/agent \\\n"
      "  -system-proxy\n"
      "ExecStart=/duplicate\n"
      "; a comment\n"
      "\n"
      "[X-Other]\n"
      "ExecStart=not this one\n";
  struct Case {
    std::string_view section, key, value, want;
  };
  const Case cases[] = {
      {"Service", "ExecStart", "/new/agent -system-proxy",
       "# local changes by the administrator\n[Unit]\nDescription=old\n\n[Service]\nUser=ambertide\n"
       "ExecStart=/new/agent -system-proxy\n; a comment\n\n[X-Other]\nExecStart=not this one\n"},
      {"Unit", "After", "network-online.target",
       "# local changes by the administrator\n[Unit]\nDescription=old\nAfter=network-online.target\n\n"
       "[Service]\nUser=ambertide\nExecStart=/old/agent \\\n  -system-proxy\nExecStart=/duplicate\n"
       "; a comment\n\n[X-Other]\nExecStart=not this one\n"},
      {"Install", "WantedBy", "multi-user.target",
       "# local changes by the administrator\n[Unit]\nDescription=old\n\n[Service]\nUser=ambertide\n"
       "ExecStart=/old/agent \\\n  -system-proxy\nExecStart=/duplicate\n; a comment\n\n[X-Other]\n"
       "ExecStart=not this one\n\n[Install]\nWantedBy=multi-user.target\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SetKey(unit, c.section, c.key, c.value), c.want) << c.section << "." << c.key;
  }
  EXPECT_EQ(SetKey("", "Unit", "Description", "x"), "[Unit]\nDescription=x\n");
  // Behind a continuation the file never finished, a new line would be read as part of it.
  std::string dangling = SetKey("[Service]\nUser=x \\\n", "Service", "ExecStart", "/a");
  EXPECT_EQ(dangling, "[Service]\nExecStart=/a\nUser=x \\\n");
  EXPECT_EQ(GetKey(dangling, "Service", "ExecStart"), "/a");
}

TEST(UpdateUnitTest, SetsWhatInstallationOwnsAndKeepsTheAdministratorsSettings) {
  const std::string unit =
      "[Unit]\nDescription=Old name\nAfter=local-fs.target\n\n"
      "[Service]\nType=simple\nUser=root\nExecStart=/old/place/ambertide-agent -system-proxy\n"
      "Environment=ProgramData=/srv\nRestart=no\n";
  UnitSettings s = Settings();
  s.exec_start = "/new/place/ambertide-agent -system-proxy";
  std::string updated = UpdateUnit(unit, s);
  EXPECT_EQ(updated,
            "[Unit]\nDescription=Ambertide Agent\nAfter=local-fs.target\n"
            "X-Description=Steers this device's AI traffic to Ambertide, where prompts are masked.\n\n"
            "[Service]\nType=simple\nUser=root\nExecStart=/new/place/ambertide-agent -system-proxy\n"
            "Environment=ProgramData=/srv\nRestart=no\n\n[Install]\nWantedBy=multi-user.target\n");
  std::string recovered = SetRecovery(updated, 1000);
  EXPECT_EQ(GetKey(recovered, "Service", "Restart"), "on-failure");
  EXPECT_EQ(GetKey(recovered, "Service", "RestartSec"), "1000ms");
  EXPECT_EQ(GetKey(recovered, "Unit", "StartLimitIntervalSec"), "0");
  EXPECT_EQ(GetKey(recovered, "Service", "Type"), "simple");
}

TEST(ParseShowTest, ReadsKeyValueLines) {
  EXPECT_THAT(ParseShow("LoadState=loaded\nActiveState=active\nMainPID=42\n\njunk\n=x\nMainPID=7\nA=b=c\n"),
              ElementsAre(Pair("A", "b=c"), Pair("ActiveState", "active"), Pair("LoadState", "loaded"),
                          Pair("MainPID", "42")));
}

}  // namespace
}  // namespace ambertide::platform::systemd
