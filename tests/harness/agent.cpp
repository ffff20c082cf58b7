#include "harness/agent.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/json_writer.h"
#include "harness/binaries.h"

namespace ambertide::harness {

namespace fs = std::filesystem;

namespace {

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Status WriteText(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return Fail("write " + p.string());
  return Ok();
}

std::string Title(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

}  // namespace

fs::path AgentProgram() {
  auto bin = AgentBinary();
  return bin ? *bin : fs::path();
}

EnvChanges AgentEnv(const fs::path& machine_root) {
  return {{"AMBERTIDE_MACHINE_ROOT", machine_root.string()},
          {"AMBERTIDE_NO_SUPERVISOR", "1"},
          {"AMBERTIDE_AGENT_KEY", std::nullopt},
          {"AMBERTIDE_AGENT_PIPE", std::nullopt},
          {"AMBERTIDE_ENROLLMENT_TOKEN", std::nullopt},
          {"ProgramData", (machine_root / "ProgramData").string()}};
}

Result<RawResult> RunAgentRaw(const std::vector<std::string>& args, const EnvChanges& env,
                              const fs::path& scratch_dir, Duration timeout) {
  static int counter = 0;
  std::string tag = "run" + std::to_string(++counter);
  fs::path out = scratch_dir / (tag + ".out");
  fs::path err = scratch_dir / (tag + ".err");
  // The shell only redirects; the agent replaces it, so its exit code is the command's.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$AT_OUT\" 2>\"$AT_ERR\"",
                                   AgentProgram().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  EnvChanges e = env;
  e["AT_OUT"] = out.string();
  e["AT_ERR"] = err.string();
  auto r = RunCommand(argv, timeout, e);
  if (!r) return Fail(r.error());
  RawResult raw;
  raw.exit_code = r->exit_code;
  raw.out = Slurp(out);
  raw.err = Slurp(err);
  return raw;
}

Result<HttpResponse> RawRequest(uint16_t port, std::string_view request, Duration timeout) {
  auto conn = Conn::Dial(port, timeout);
  if (!conn) return Fail(conn.error());
  if (auto st = conn->WriteAll(request); !st) return Fail(st.error());
  return ReadResponse(*conn, true, timeout);
}

std::string ProblemBody(std::string_view code, std::string_view detail, int status) {
  json::Writer w;
  w.BeginObject();
  w.Key("code").String(code).Key("detail").String(detail).Key("status").Int(status);
  w.Key("title").String(Title(status)).Key("type").String("about:blank");
  w.EndObject();
  return w.Take() + "\n";
}

std::optional<std::string> NonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf) != nullptr) found = buf;
  }
  freeifaddrs(list);
  return found;
}

Result<std::unique_ptr<Agent>> Agent::Start(AgentRun run, const fs::path& log_dir) {
  if (AgentProgram().empty()) return Fail("the agent is not part of this build");
  bool pick_port = !run.config.contains("listen");
  std::error_code ec;
  fs::create_directories(run.dir, ec);
  fs::create_directories(run.machine_root, ec);
  for (int attempt = 0;; ++attempt) {
    auto agent = std::make_unique<Agent>();
    agent->run_ = run;
    if (pick_port) {
      agent->port_ = FreePort();
      agent->run_.config["listen"] = "127.0.0.1:" + std::to_string(agent->port_);
    } else {
      std::string listen(run.config.at("listen").as_string());
      agent->port_ = static_cast<uint16_t>(std::stoi(listen.substr(listen.rfind(':') + 1)));
    }
    if (auto st = WriteText(agent->config_path(), json::Write(agent->run_.config)); !st)
      return Fail(st.error());

    ProcessOptions po;
    po.program = run.program.empty() ? AgentProgram() : run.program;
    po.name = run.name + (attempt > 0 ? "-" + std::to_string(attempt) : "");
    po.log_dir = log_dir;
    po.args = {"-config", agent->config_path().string()};
    po.args.insert(po.args.end(), run.extra_args.begin(), run.extra_args.end());
    po.env = AgentEnv(run.machine_root);
    for (const auto& [k, v] : run.env) po.env[k] = v;
    auto p = ChildProcess::Start(std::move(po));
    if (!p) return Fail(p.error());
    agent->process_ = std::move(*p);

    // Either it serves, or it ends (a port taken in between shows as a "listen" error).
    auto ended_or_started = [](std::string_view line) {
      auto obj = ParseLogLine(line);
      if (!obj) return false;
      return LogMatches(*obj, "started", {}) || LogMatches(*obj, "listen", {}) ||
             LogMatches(*obj, "config", {});
    };
    auto line = agent->process_->WaitForLine(Stream::kStderr, ended_or_started, 30s);
    if (line && ParseLogLine(*line) && LogMatches(*ParseLogLine(*line), "started", {})) return agent;
    bool retry = pick_port && attempt < 2 && line && LogMatches(*ParseLogLine(*line), "listen", {});
    std::string transcript = agent->process_->Transcript();
    agent->process_->Kill();
    if (!retry) return Fail("the agent did not start\n" + transcript);
  }
}

void ExpectNoSanitizerReports(const ChildProcess& p) {
  for (const auto& line : p.Lines(Stream::kStderr)) {
    EXPECT_EQ(line.find("Sanitizer"), std::string::npos) << p.name() << ": " << line;
    EXPECT_EQ(line.find("runtime error"), std::string::npos) << p.name() << ": " << line;
  }
}

void AgentTest::TearDown() {
  for (auto& a : agents_) {
    if (a->process().Running()) {
      EXPECT_EQ(a->process().Stop(15s), 0) << a->process().name() << " did not stop cleanly";
    }
    ExpectNoSanitizerReports(a->process());
    if (HasFailure()) std::cerr << a->process().Transcript();
  }
  agents_.clear();
  DevCloudTest::TearDown();
}

boost::json::object AgentTest::BaseConfig() const {
  boost::json::object cfg;
  cfg["forward_proxy"] = cloud_->proxy_url();
  cfg["key"] = std::string(kTestKey);
  cfg["hosts"] = boost::json::array{boost::json::string(kAiHost), boost::json::string(kWildcard),
                                    boost::json::string(kLocalHost)};
  return cfg;
}

Agent* AgentTest::StartAgent(boost::json::object config, std::vector<std::string> extra_args, EnvChanges env,
                             std::string name) {
  AgentRun run;
  run.dir = dir_ / name;
  run.machine_root = dir_ / (name + "-machine");
  run.config = std::move(config);
  run.extra_args = std::move(extra_args);
  run.env = std::move(env);
  run.name = name;
  return StartAgent(std::move(run));
}

Agent* AgentTest::StartAgent(AgentRun run) {
  auto a = Agent::Start(std::move(run), dir_.path());
  if (!a) {
    ADD_FAILURE() << a.error().text();
    return nullptr;
  }
  agents_.push_back(std::move(*a));
  return agents_.back().get();
}

bool Tinyproxy::Installed() {
  auto r = RunCommand({"tinyproxy", "-v"}, 10s);
  return r && r->exit_code == 0;
}

Result<std::unique_ptr<Tinyproxy>> Tinyproxy::Start(const fs::path& dir, std::string_view user,
                                                    std::string_view password) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto tp = std::make_unique<Tinyproxy>();
    tp->port_ = FreePort();
    tp->log_file_ = dir / "tinyproxy.log";
    std::string conf = "Port " + std::to_string(tp->port_) +
                       "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\nLogLevel Connect\nLogFile \"" +
                       tp->log_file_.string() + "\"\n";
    if (!user.empty()) conf += "BasicAuth " + std::string(user) + " " + std::string(password) + "\n";
    fs::path conf_file = dir / "tinyproxy.conf";
    if (auto st = WriteText(conf_file, conf); !st) return Fail(st.error());
    ProcessOptions po;
    po.program = "tinyproxy";
    po.args = {"-d", "-c", conf_file.string()};
    po.log_dir = dir;
    po.name = "tinyproxy";
    auto p = ChildProcess::Start(std::move(po));
    if (!p) return Fail(p.error());
    tp->process_ = std::move(*p);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (tp->process_->Running() && std::chrono::steady_clock::now() < deadline) {
      if (Conn::Dial(tp->port_, 1s)) return tp;
      std::this_thread::sleep_for(20ms);
    }
  }
  return Fail("tinyproxy did not start");
}

std::string Tinyproxy::log() const { return Slurp(log_file_); }

}  // namespace ambertide::harness
