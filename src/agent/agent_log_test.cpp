#include "agent/agent_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/stderr_redirect.h"
#include "securedir/test_dir.h"

namespace ambertide::agent {
namespace {

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(AgentLog, WritesAgentLogBesidesStandardErrorAndTheRing) {
  TestDir dir;
  Logger log = AgentLogger(dir.path());
  log.Info("first_line");
  EXPECT_EQ(Count(Slurp(dir.path() / "agent.log"), R"("msg":"first_line")"), 1u);
  EXPECT_EQ(Count(log.ring()->Snapshot(), R"("msg":"first_line")"), 1u);
}

TEST(AgentLog, WritesEachLineOnceWhenStandardErrorIsAlreadyAgentLog) {
  TestDir dir;
  auto redirect = platform::RedirectStderr(dir.path() / "agent.log");
  ASSERT_TRUE(redirect) << redirect.error().text();
  Logger log = AgentLogger(dir.path());
  log.Info("service_line");
  redirect->reset();
  EXPECT_EQ(Count(Slurp(dir.path() / "agent.log"), R"("msg":"service_line")"), 1u);
}

TEST(AgentLog, MovesALogOverTenMebibytesAside) {
  TestDir dir;
  std::filesystem::path path = dir.path() / "agent.log";
  std::ofstream(path) << std::string(10485761, 'x');
  Logger log = AgentLogger(dir.path());
  log.Info("fresh");
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "agent.log.1"), 10485761u);
  EXPECT_EQ(Count(Slurp(path), R"("msg":"fresh")"), 1u);
  EXPECT_LT(std::filesystem::file_size(path), 1000u);
}

TEST(AgentLog, WithoutTheAgentDirectoryOnlyStandardErrorAndTheRing) {
  TestDir dir;
  Logger log = AgentLogger(dir.path() / "missing");
  log.Info("setup_line");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
  EXPECT_EQ(Count(log.ring()->Snapshot(), R"("msg":"setup_line")"), 1u);
}

}  // namespace
}  // namespace ambertide::agent
