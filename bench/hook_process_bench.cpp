// The hook command end to end, as a coding assistant pays for it: from starting `ambertide-agent hook` with
// the event on its standard input to the process's exit with the answer written, against a running agent
// whose hook check asks devcloud's AI gateway on loopback. Beside it the floor most hook commands stand on
// (a node script that reads standard input and prints {}), the gateway's own time for the large check, and
// how many enforce checks the agent lets reach the gateway at once. bench/hook_run.sh sets the scene.
//
//   ambertide-hook-process-bench -agent PATH -api URL -control PORT -key KEY [-n 200] [-big-n 30]
//
// The agent's machine root comes from the environment (AMBERTIDE_MACHINE_ROOT), as for the hook command.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "net/io.h"
#include "net/pool_http_client.h"

extern char** environ;

namespace ambertide::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Figures {
  double p50 = 0;
  double p99 = 0;
};

Figures Percentiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  return {at(0.50), at(0.99)};
}

// Runs argv with stdin from a file and stdout/stderr discarded; the wall time in ms, or -1 on failure.
double RunOnce(const std::vector<std::string>& argv, const fs::path& input) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  auto start = Clock::now();
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  auto end = Clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// The answer of one run, to check that the case does what it says.
std::string AnswerOf(const std::vector<std::string>& argv, const fs::path& input, const fs::path& out) {
  std::string cmd;
  for (const auto& a : argv) cmd += "'" + a + "' ";
  cmd += "<'" + input.string() + "' >'" + out.string() + "'";
  if (std::system(cmd.c_str()) != 0) return "";
  std::ifstream f(out, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::vector<double> Repeat(int n, const std::vector<std::string>& argv, const fs::path& input) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    double t = RunOnce(argv, input);
    if (t < 0) {
      std::cerr << "hook bench: a run of " << argv[0] << " failed\n";
      std::exit(1);
    }
    ms.push_back(t);
  }
  return ms;
}

std::string Quote(const std::string& s) {
  json::Writer w;
  w.String(s);
  return w.Take();
}

// Tool output of about n bytes: log lines, every tenth with an e-mail address the gateway masks.
std::string BigOutput(size_t n) {
  std::string out;
  for (int i = 0; out.size() < n; ++i) {
    out += "2026-03-01T08:00:00Z INFO request " + std::to_string(i) + " served in 12 ms";
    if (i % 10 == 0) out += " for user" + std::to_string(i) + "@example.com";
    out += "\n";
  }
  return out;
}

void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

}  // namespace

int Main(int argc, char** argv) {
  std::string agent, api, key;
  int64_t control = 0, n = 200, big_n = 30, conc = 16;
  FlagSet flags("ambertide-hook-process-bench");
  flags.String("agent", &agent, "", "the agent executable");
  flags.String("api", &api, "", "devcloud's platform API base URL (its gateway)");
  flags.Int("control", &control, 0, "devcloud's control port");
  flags.String("key", &key, "", "the device key, for the gateway-alone figure");
  flags.Int("n", &n, 200, "runs of the small prompt and of the node floor");
  flags.Int("big-n", &big_n, 30, "runs of the 1 MiB output");
  flags.Int("concurrent", &conc, 16, "hook processes started at once for the slot count");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!flags.Parse(args) || agent.empty() || api.empty() || control == 0) {
    std::cerr << "usage: ambertide-hook-process-bench -agent PATH -api URL -control PORT -key KEY\n";
    return 2;
  }
  fs::path tmp = fs::temp_directory_path() / ("ambertide-hook-bench-" + std::to_string(getpid()));
  fs::create_directories(tmp);

  const std::vector<std::string> hook = {agent, "hook", "--agent", "claude-code", "--fail", "closed"};
  const std::string small_prompt = "Please email ana.maria.popescu@example.com the 1.50 EUR invoice";
  Write(tmp / "small.json",
        R"({"session_id":"s","hook_event_name":"UserPromptSubmit","cwd":"C:\\Users\\Ana","prompt":)" +
            Quote(small_prompt) + "}");
  const std::string big = BigOutput(1 << 20);
  Write(tmp / "big.json", R"({"session_id":"s","hook_event_name":"PostToolUse","tool_name":"Bash",)"
                          R"("tool_input":{"command":"cat server.log"},"tool_response":{"stdout":)" +
                              Quote(big) + R"(,"stderr":"","interrupted":false}})");
  const std::vector<std::string> node = {
      "/usr/bin/node", "-e",
      "let d='';process.stdin.on('data',c=>d+=c);process.stdin.on('end',()=>process.stdout.write('{}\\n'))"};

  std::string small_answer = AnswerOf(hook, tmp / "small.json", tmp / "small.out");
  std::string big_answer = AnswerOf(hook, tmp / "big.json", tmp / "big.out");
  if (small_answer.find("\"decision\":\"block\"") == std::string::npos ||
      big_answer.find("at_mask_email_") == std::string::npos) {
    std::cerr << "hook bench: the agent does not check (small answer: " << small_answer.substr(0, 200)
              << ")\n";
    return 1;
  }

  // Warm-up, then the measured runs.
  Repeat(10, hook, tmp / "small.json");
  Figures small = Percentiles(Repeat(n, hook, tmp / "small.json"));
  Repeat(5, node, tmp / "small.json");
  Figures floor = Percentiles(Repeat(n, node, tmp / "small.json"));
  Figures large = Percentiles(Repeat(big_n, hook, tmp / "big.json"));
  // What starting any process costs on this machine, and starting this program without the hook's work.
  Figures spawn = Percentiles(Repeat(n, {"/bin/true"}, tmp / "small.json"));
  Figures start = Percentiles(Repeat(n, {agent, "-version"}, tmp / "small.json"));

  // The gateway alone for the same 1 MiB text, over the agent's own HTTP client.
  net::IoPool pool(1);
  net::PoolHttpClient http(pool.executor(), nullptr, "ambertide-hook-bench");
  net::HttpRequest req;
  req.method = "POST";
  req.url = api + "/v1/hooks/check";
  req.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
  req.body =
      R"({"app":"claude_code","event":"tool_output","inputs":[)" + Quote(big) + R"(],"mode":"enforce"})";
  req.limit = 64 << 20;
  auto gateway_alone = [&](const net::HttpRequest& r, int runs) -> std::optional<Figures> {
    std::vector<double> ms;
    for (int i = 0; i < runs + 3; ++i) {
      auto start = Clock::now();
      auto a = http.Do(Ctx::Background(), r);
      if (!a || a->status != 200) return std::nullopt;
      if (i >= 3) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return Percentiles(ms);
  };
  net::HttpRequest small_req = req;
  small_req.body = R"({"app":"claude_code","event":"prompt","inputs":[)" + Quote(small_prompt) +
                   R"(],"mode":"enforce"})";
  auto gateway = gateway_alone(req, big_n);
  auto gateway_small = gateway_alone(small_req, n);
  if (!gateway || !gateway_small) {
    std::cerr << "hook bench: the gateway did not answer\n";
    return 1;
  }

  // Slots: every check held 2 s at the gateway while `conc` hook processes ask at once.
  auto control_call = [&](const std::string& method, const std::string& body) -> std::string {
    net::HttpRequest c;
    c.method = method;
    c.url = "http://127.0.0.1:" + std::to_string(control) + "/control/gateway";
    c.body = body;
    auto a = http.Do(Ctx::Background(), c);
    return a ? a->body : "";
  };
  control_call("POST", R"({"slow_ms":2000,"reset":true})");
  std::vector<std::thread> threads;
  auto conc_start = Clock::now();
  for (int i = 0; i < conc; ++i) threads.emplace_back([&] { (void)RunOnce(hook, tmp / "small.json"); });
  for (auto& t : threads) t.join();
  double conc_s = std::chrono::duration<double>(Clock::now() - conc_start).count();
  std::string stats = control_call("GET", "");
  control_call("POST", R"({"reset":true})");
  int64_t max_in_flight = -1;
  if (auto v = json::Parse(stats); v && v->is_object()) {
    max_in_flight = v->as_object().at("stats").as_object().at("max_in_flight").as_int64();
  }
  pool.Stop();
  pool.Join();
  fs::remove_all(tmp);

  std::printf("hook command end to end (process start to answer) against the agent and devcloud's gateway\n");
  std::printf("%-44s %6s %9s %9s\n", "case", "runs", "p50 ms", "p99 ms");
  std::printf("%-44s %6lld %9.2f %9.2f\n", "small prompt (Claude Code, blocked)", static_cast<long long>(n),
              small.p50, small.p99);
  std::printf("%-44s %6lld %9.2f %9.2f\n", "node floor: read stdin, print {}", static_cast<long long>(n),
              floor.p50, floor.p99);
  std::printf("%-44s %6lld %9.2f %9.2f\n", "process start floor: /bin/true", static_cast<long long>(n),
              spawn.p50, spawn.p99);
  std::printf("%-44s %6lld %9.2f %9.2f\n", "program start: ambertide-agent -version", static_cast<long long>(n),
              start.p50, start.p99);
  std::printf("%-44s %6lld %9.2f %9.2f\n", "1 MiB tool output (masked)", static_cast<long long>(big_n),
              large.p50, large.p99);
  std::printf("%-44s %6lld %9.2f %9.2f\n", "gateway alone, same 1 MiB check", static_cast<long long>(big_n),
              gateway->p50, gateway->p99);
  std::printf("%-44s %6lld %9.2f %9.2f\n", "gateway alone, same small prompt check", static_cast<long long>(n),
              gateway_small->p50, gateway_small->p99);
  double budget = 4 * small.p50 + gateway->p50;
  std::printf("\nsmall prompt p50 %.2f ms (goal <= 5): %s; p99 %.2f ms (goal <= 15): %s\n", small.p50,
              small.p50 <= 5 ? "met" : "missed", small.p99, small.p99 <= 15 ? "met" : "missed");
  std::printf("1 MiB p50 %.2f ms against 4 x small p50 + gateway p50 = %.2f ms: %s\n", large.p50, budget,
              large.p50 <= budget ? "met" : "missed");
  std::printf("small prompt p50 less the process start floor: %.2f ms\n", small.p50 - spawn.p50);
  std::printf("small prompt p50 / node floor p50 = %.2f\n", floor.p50 > 0 ? small.p50 / floor.p50 : 0.0);
  std::printf(
      "%d hook processes at once, the gateway holding each check 2 s: at most %lld checks at the gateway "
      "at once (goal <= 8), all answered in %.1f s\n",
      static_cast<int>(conc), static_cast<long long>(max_in_flight), conc_s);
  return 0;
}

}  // namespace ambertide::bench

int main(int argc, char** argv) { return ambertide::bench::Main(argc, argv); }
