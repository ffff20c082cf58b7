// ambertide-agent for tests: writes an agent.json into a test's own agent directory, starts the real binary
// with a machine root of its own (so the registry stand-in and the trusted roots are the test's), waits
// until it serves, and checks at the end that it stopped cleanly. Also the small helpers the agent tests
// share: one-shot runs with byte-exact output, raw requests, problem documents, tinyproxy as a corporate
// upstream proxy, and a local address that is not loopback.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "harness/devcloud.h"
#include "harness/net.h"
#include "harness/process.h"

namespace ambertide::harness {

using EnvChanges = std::map<std::string, std::optional<std::string>>;

// The agent binary; a test that needs it skips when the build has none.
std::filesystem::path AgentProgram();

// The environment every agent of a test gets: its machine root, no supervisor, and nothing of the
// developer's own agent settings (key, pipe, ProgramData).
EnvChanges AgentEnv(const std::filesystem::path& machine_root);

struct RawResult {
  int exit_code = -1;
  std::string out;  // standard output exactly as written
  std::string err;
};
// Runs the agent with args to its end; the output is kept byte for byte (no line splitting).
Result<RawResult> RunAgentRaw(const std::vector<std::string>& args, const EnvChanges& env,
                              const std::filesystem::path& scratch_dir, Duration timeout = 30s);

// One request written as it stands on a new connection, and its answer.
Result<HttpResponse> RawRequest(uint16_t port, std::string_view request, Duration timeout = 10s);

// The problem document the agent sends for a refusal, byte for byte.
std::string ProblemBody(std::string_view code, std::string_view detail, int status);

// An IPv4 address of this machine that is not loopback, if it has one.
std::optional<std::string> NonLoopbackAddress();

struct AgentRun {
  std::filesystem::path dir;           // the agent directory (holds agent.json, proxy-state.json)
  std::filesystem::path machine_root;  // AMBERTIDE_MACHINE_ROOT
  boost::json::object config;          // agent.json; "listen" is set to a free port when absent
  std::vector<std::string> extra_args;
  EnvChanges env;  // on top of AgentEnv
  std::filesystem::path program;  // empty: AgentProgram()
  std::string name = "agent";
};

class Agent {
 public:
  // Writes agent.json and starts "ambertide-agent -config <dir>/agent.json <extra_args>", then waits for its
  // "started" line. A free port taken by someone else between choosing and listening is retried.
  static Result<std::unique_ptr<Agent>> Start(AgentRun run, const std::filesystem::path& log_dir);

  uint16_t port() const { return port_; }
  std::string listen() const { return "127.0.0.1:" + std::to_string(port_); }
  const AgentRun& run() const { return run_; }
  std::filesystem::path config_path() const { return run_.dir / "agent.json"; }
  ChildProcess& process() { return *process_; }

 private:
  AgentRun run_;
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// Sanitizer and UBSan reports in a process's standard error, one failure each.
void ExpectNoSanitizerReports(const ChildProcess& p);

// A test with a running devcloud and helpers to start agents against it. Agents still running at the end
// are stopped with SIGTERM and must exit 0 without sanitizer reports.
class AgentTest : public DevCloudTest {
 protected:
  void TearDown() override;

  // listen (free port), forward_proxy (the devcloud), key, and the steered hosts below.
  boost::json::object BaseConfig() const;
  // Starts an agent in dir_/<name> with machine root dir_/<name>-machine unless run says otherwise.
  Agent* StartAgent(boost::json::object config, std::vector<std::string> extra_args = {}, EnvChanges env = {},
                    std::string name = "agent");
  Agent* StartAgent(AgentRun run);

  // Steered by BaseConfig: an exact AI host, a wildcard of test hosts, and a name that resolves here.
  static constexpr std::string_view kAiHost = "api.openai.com";
  static constexpr std::string_view kWildcard = "*.ai.example";
  static constexpr std::string_view kLocalHost = "127.0.0.1";

  std::vector<std::unique_ptr<Agent>> agents_;
};

// tinyproxy started on a free loopback port with its own configuration and log file.
class Tinyproxy {
 public:
  // An empty user means no authentication is required.
  static Result<std::unique_ptr<Tinyproxy>> Start(const std::filesystem::path& dir,
                                                  std::string_view user = "", std::string_view password = "");
  static bool Installed();
  uint16_t port() const { return port_; }
  std::string log() const;  // the text of its log file
  ChildProcess& process() { return *process_; }

 private:
  std::filesystem::path log_file_;
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace ambertide::harness
