#include "agent/entry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/testing/test_env.h"

namespace ambertide::agent {
namespace {

using Args = std::vector<std::string>;

using platform::testing::ScopedEnv;

TEST(WantsSupervisor, Table) {
  ScopedEnv env("AMBERTIDE_NO_SUPERVISOR", std::nullopt);
  struct Case {
    Args args;
    bool want;
  };
  const Case cases[] = {
      {{}, false},
      {{"-system-proxy"}, true},
      {{"--system-proxy"}, true},
      {{"-system-proxy=false"}, false},
      {{"-system-proxy=true"}, true},
      {{"-system-proxy", "-system-proxy=false"}, false},
      {{"-system-proxy=false", "-system-proxy"}, true},
      {{"-system-proxy", "-version"}, false},
      {{"-system-proxy", "-print-pac"}, false},
      {{"-system-proxy", "-supervised"}, false},
      {{"-system-proxy", "-supervised=false"}, true},
      {{"-system-proxy", "--version=false"}, true},
      {{"system-proxy"}, false},
      {{"-config", "-system-proxy"}, true},  // every dash argument is examined, values too
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wantsSupervisor(c.args), c.want) << ::testing::PrintToString(c.args);
  }
}

TEST(WantsSupervisor, EnvironmentTurnsItOff) {
  ScopedEnv env("AMBERTIDE_NO_SUPERVISOR", "1");
  EXPECT_FALSE(wantsSupervisor(Args{"-system-proxy"}));
  ScopedEnv other("AMBERTIDE_NO_SUPERVISOR", "true");
  EXPECT_TRUE(wantsSupervisor(Args{"-system-proxy"}));
}

TEST(ConfigPath, FormsAndDefault) {
  ScopedEnv env("ProgramData", "/pd");
  EXPECT_EQ(configPath(Args{"-config=/a/agent.json"}), "/a/agent.json");
  EXPECT_EQ(configPath(Args{"--config", "/b/agent.json", "-system-proxy"}), "/b/agent.json");
  const std::string fallback = (std::filesystem::path("/pd") / "Ambertide" / "agent.json").string();
  EXPECT_EQ(configPath(Args{"-system-proxy", "-config"}), fallback);
  EXPECT_EQ(configPath(Args{}), fallback);
  EXPECT_EQ(configPath(Args{"-config=", "x"}), "");
}

TEST(DefaultDir, WithoutProgramDataIsRelative) {
  ScopedEnv env("ProgramData", std::nullopt);
  EXPECT_EQ(defaultDir(), std::filesystem::path("Ambertide"));
}

TEST(PublicListen, ReadsOnlyListen) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "public_listen";
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return dir / name;
  };
  EXPECT_EQ(publicListen(write("a.json", R"({"LISTEN":"127.0.0.2:9000","bogus":1})")), "127.0.0.2:9000");
  EXPECT_EQ(publicListen(write("b.json", R"({"forward_proxy":"http://x"})")), "127.0.0.1:3129");
  EXPECT_EQ(publicListen(write("c.json", "{not json")), "127.0.0.1:3129");
  EXPECT_EQ(publicListen(write("d.json", R"({"listen":""})")), "127.0.0.1:3129");
  EXPECT_EQ(publicListen(dir / "missing.json"), "127.0.0.1:3129");
}

TEST(StableExecutableName, MapsStagedNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/a/ambertide-agent", "/opt/a/ambertide-agent"},
      {"/opt/a/ambertide-agent.new", "/opt/a/ambertide-agent"},
      {"/opt/a/ambertide-agent.prev", "/opt/a/ambertide-agent"},
      {"/opt/a/ambertide-agent.failed", "/opt/a/ambertide-agent"},
      {"/opt/a/ambertide-agent.new.prev", "/opt/a/ambertide-agent"},
      {"/opt/a/ambertide-agent.prev.new", "/opt/a/ambertide-agent.prev"},
      {"/opt/a/ambertide-agent.prev-20261215.old", "/opt/a/ambertide-agent"},
      {".prev-x.old", ".prev-x.old"},
      {"/opt/a/ambertide-agent.prev-1", "/opt/a/ambertide-agent.prev-1"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(StableExecutableName(in), want) << in;
}

TEST(Subcommands, TableNamesEveryFace) {
  std::vector<std::string> names;
  for (const auto& s : Subcommands()) names.emplace_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"hook", "enroll", "trust-ca", "untrust-ca", "restore-proxy",
                                             "install-service", "uninstall-service", "uninstall-cleanup",
                                             "coding-hooks-apply", "coding-hooks-remove"}));
}

}  // namespace
}  // namespace ambertide::agent
