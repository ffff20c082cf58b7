// Local API load: `status` round trips through the real socket against the real Server, which runs in a
// child process (this program started with -serve) with a backend that answers a realistic status, as the
// agent's would. One client, then eight concurrent clients, each request on a connection of its own as the
// tray and the hook command make them. Prints p50/p99 latency, answered requests per second, refused
// requests, and the server process's resident memory before and after the measured requests.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "localapi/client.h"
#include "localapi/server.h"
#include "net/io.h"
#include "platform/local_ipc_server.h"

extern char** environ;

namespace ambertide::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- the server side ----

// Answers every status with the same record: 40 steered hosts, eight checks, sign-in, support texts and
// the organization's messages (about 2 KB of JSON), as an enrolled, managed agent reports.
class StatusBackend final : public localapi::Backend {
 public:
  StatusBackend() {
    auto t = ParseRFC3339("2026-03-01T08:00:00.123456Z").value();
    s_.version = "1.0.0";
    s_.started_at = t;
    s_.hostname = "LAPTOP-4F2K9Q";
    s_.managed = true;
    s_.server = "platform.ambertide.example";
    s_.fail_mode = "closed";
    for (int i = 0; i < 40; ++i) s_.hosts.push_back("*.ai-host-" + std::to_string(i) + ".example");
    s_.steered_hosts = static_cast<int64_t>(s_.hosts.size());
    s_.sign_in = localapi::SignIn{.issuer = "https://id.example.com/realms/acme",
                                  .organization = "acme",
                                  .user_domain = "acme.example"};
    s_.updates = true;
    s_.update_checked = t + 5min;
    s_.checks = {
        {.id = "service", .state = "ok", .since = t},
        {.id = "system_proxy", .state = "ok", .detail = "applied"},
        {.id = "certificate", .state = "ok", .detail = "trusted", .since = t + 24h * 300},
        {.id = "cloud", .state = "ok", .detail = "37 ms"},
        {.id = "policy", .state = "ok", .detail = "v7", .since = t + 1min},
        {.id = "network", .state = "ok", .detail = "not_matched", .since = t + 2min},
        {.id = "other_clients", .state = "info", .detail = "Corporate VPN; Web filter"},
        {.id = "developer_tools", .state = "info", .detail = "on"},
    };
    s_.report_issue = true;
    s_.support_contact = "it-help@acme.example";
    s_.policy_version = "7";
    s_.user = "ann.example@acme.example";
    s_.ca_path = "C:\\ProgramData\\Ambertide\\org-ca.pem";
    s_.can_pause = true;
    s_.language = "en";
    s_.org_name = "Acme";
    s_.help_url = "https://help.acme.example/ai";
    s_.end_user_messages = policy::Messages{.AIPolicyURL = "https://acme.example/ai-policy",
                                            .SupportContact = "it-help@acme.example",
                                            .BlockMessage = "{org} does not allow {categories} in {app}.",
                                            .OrgName = "Acme"};
    s_.clipboard_alerts = true;
  }

  localapi::Status Status(const Ctx&) override { return s_; }

  Result<std::string> Activity(const Ctx&, SystemTime) override { return Fail("unused"); }
  Result<warn::Answered> AnswerWarn(const Ctx&, const localapi::WarnIn&) override { return Fail("unused"); }
  Result<std::string> Bundle(const Ctx&) override { return Fail("unused"); }
  ambertide::Status CheckUpdate(const Ctx&) override { return Fail("unused"); }
  Result<std::string> Diagnostics(const Ctx&) override { return Fail("unused"); }
  ambertide::Status EnrollSignIn(const Ctx&, const localapi::SignInIn&) override { return Fail("unused"); }
  localapi::EventsOut Events(int64_t) override { return {}; }
  ambertide::Status Feedback(const Ctx&, const localapi::FeedbackIn&) override { return Fail("unused"); }
  Result<localapi::HookOut> HookCheck(const Ctx&, const localapi::HookIn&) override { return Fail("unused"); }
  ambertide::Status Pause(const Ctx&, const localapi::PauseIn&) override { return Fail("unused"); }
  Result<localapi::ReportOut> Report(const Ctx&, const localapi::ReportIn&) override {
    return Fail("unused");
  }
  ambertide::Status Resume(const Ctx&) override { return Fail("unused"); }
  ambertide::Status SignInUser(const Ctx&, const localapi::SignInIn&) override { return Fail("unused"); }
  ambertide::Status SignOutUser(const Ctx&) override { return Fail("unused"); }
  ambertide::Status SyncPolicy(const Ctx&) override { return Fail("unused"); }
  ambertide::Status TrustCA(const Ctx&) override { return Fail("unused"); }
  Result<warn::Warning> Warn(const Ctx&, const localapi::WarnIn&) override { return Fail("unused"); }

 private:
  localapi::Status s_;
};

// The child: serves on path until its standard input ends.
int Serve(const std::string& path) {
  net::IoPool pool(2);
  Logger log;
  localapi::Server server(std::make_shared<StatusBackend>(), log);
  auto ln = platform::ListenIpc(pool.executor(), path, log);
  if (!ln) {
    std::fprintf(stderr, "localapi-bench: %s\n", ln.error().text().c_str());
    return 1;
  }
  std::shared_ptr<platform::IpcListener> shared = std::move(*ln);
  net::Spawn(pool.executor(), server.Serve(shared));
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  shared->Close();
  for (int i = 0; i < 300 && server.Active() > 0; ++i) std::this_thread::sleep_for(10ms);
  return 0;
}

// ---- the client side ----

struct Child {
  pid_t pid = -1;
  int stdin_fd = -1;
};

Result<Child> StartServer(const std::string& path) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return Fail("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string flag = "-serve";
  char* argv[] = {self.data(), flag.data(), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) return Fail("spawn failed");
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  if (line != "ready") return Fail("the server did not start");
  return Child{.pid = pid, .stdin_fd = in[1]};
}

double RssMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      double kb = 0;
      in >> kb;
      return kb / 1024.0;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return -1;
}

struct Run {
  std::vector<double> micros;  // of answered requests
  int64_t refused = 0;
  double seconds = 0;
};

// clients threads, each making n status calls back to back.
Run Load(const std::string& name, int clients, int n) {
  std::vector<std::vector<double>> lat(clients);
  std::atomic<int64_t> refused{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      lat[c].reserve(n);
      localapi::Status s;
      for (int i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        auto st = localapi::Call(Ctx::Background(), name, {.op = "status"}, &s);
        auto t1 = Clock::now();
        if (!st || s.checks.size() != 8) {
          ++refused;
          continue;
        }
        lat[c].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  Run r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.refused = refused;
  for (auto& v : lat) r.micros.insert(r.micros.end(), v.begin(), v.end());
  std::sort(r.micros.begin(), r.micros.end());
  return r;
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

void Print(const char* label, const Run& r) {
  std::printf("%-24s %7zu answered  p50 %8.1f us  p99 %8.1f us  %8.0f req/s  refused %lld\n", label,
              r.micros.size(), Percentile(r.micros, 0.50), Percentile(r.micros, 0.99),
              static_cast<double>(r.micros.size()) / r.seconds, static_cast<long long>(r.refused));
}

int Main(std::span<const std::string> args) {
  FlagSet flags("ambertide-localapi-bench");
  std::string serve;
  int64_t one = 0, eight = 0;
  flags.String("serve", &serve, "", "serve on this socket path until standard input ends (the child)");
  flags.Int("n1", &one, 20000, "requests of the one-client run");
  flags.Int("n8", &eight, 10000, "requests of each client of the eight-client run");
  if (!flags.Parse(args)) return 2;
  if (!serve.empty()) return Serve(serve);

  std::string tmpl = (fs::temp_directory_path() / "localapi-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  std::string name = (fs::path(tmpl) / "agent.sock").string();
  auto child = StartServer(name);
  if (!child) {
    std::fprintf(stderr, "localapi-bench: %s\n", child.error().text().c_str());
    return 1;
  }

  // Warm up both shapes, so that the server's threads and allocator arenas exist before the first reading.
  Load(name, 8, 500);
  Load(name, 1, 2000);
  double rss_before = RssMiB(child->pid);
  Run r1 = Load(name, 1, static_cast<int>(one));
  Run r8 = Load(name, 8, static_cast<int>(eight));
  double rss_after = RssMiB(child->pid);
  int64_t total = one + 8 * eight;

  std::printf("local API status round trips over %s (server in process %d)\n", name.c_str(), child->pid);
  Print("1 client", r1);
  Print("8 concurrent clients", r8);
  std::printf("server RSS: %.1f MiB before, %.1f MiB after %lld requests (%+.1f MiB)\n", rss_before,
              rss_after, static_cast<long long>(total), rss_after - rss_before);
  bool g1 = Percentile(r1.micros, 0.5) < 1000 && Percentile(r1.micros, 0.99) < 5000;
  bool g8 = static_cast<double>(r8.micros.size()) / r8.seconds >= 3000 && r8.refused == 0;
  bool gm = rss_after - rss_before < 1.0;
  std::printf(
      "goals: 1 client p50 < 1 ms, p99 < 5 ms: %s; 8 clients >= 3000 req/s, none refused: %s; "
      "RSS growth < 1 MiB: %s\n",
      g1 ? "met" : "MISSED", g8 ? "met" : "MISSED", gm ? "met" : "MISSED");

  ::close(child->stdin_fd);
  int status = 0;
  ::waitpid(child->pid, &status, 0);
  fs::remove_all(tmpl);
  return g1 && g8 && gm ? 0 : 1;
}

}  // namespace
}  // namespace ambertide::bench

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return ambertide::bench::Main(args);
}
