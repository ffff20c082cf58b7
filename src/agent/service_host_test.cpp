#include "agent/service_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "agent/service_stopped.h"
#include "platform/services.h"
#include "platform/testing/test_env.h"
#include "securedir/test_dir.h"

namespace ambertide::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ServiceControl;
using platform::ServiceState;
using ::testing::ElementsAre;

struct Reported {
  ServiceState state;
  bool accepts_stop;
  int64_t wait_hint_ms;
  bool operator==(const Reported&) const = default;
};

class RecordingSink : public platform::ServiceStatusSink {
 public:
  void Report(const platform::ServiceStatusReport& s) override {
    std::lock_guard lock(mu_);
    reports_.push_back({s.state, s.accepts_stop, s.wait_hint.count()});
    cv_.notify_all();
  }
  void WaitForReports(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return reports_.size() >= n; });
  }
  std::vector<Reported> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Reported> reports_;
};

const Reported kStartPending{ServiceState::kStartPending, false, 0};
const Reported kRunning{ServiceState::kRunning, true, 0};
const Reported kStopPending{ServiceState::kStopPending, false, 30000};

const SystemTime kStopTime = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + 3h + 4min + 5s + 500ms;

class AgentServiceTest : public ::testing::Test {
 protected:
  // An agent that runs until it is cancelled and then ends with stop_code.
  agentService Service(int stop_code = 0) {
    return agentService(
        {"-system-proxy", "-config", "x"}, dir_.path(),
        [this, stop_code](const Ctx& cancel, std::span<const std::string> args) {
          seen_args_.assign(args.begin(), args.end());
          cancel.Wait();
          return stop_code;
        },
        [] { return kStopTime; });
  }
  int Execute(agentService& svc, const std::vector<ServiceControl>& requests) {
    int code = -100;
    std::thread t([&] { code = svc.Execute(sink_); });
    sink_.WaitForReports(2);
    for (auto r : requests) svc.Control(r);
    t.join();
    return code;
  }
  fs::path Marker() const { return dir_.path() / "service-stopped.json"; }

  TestDir dir_;
  RecordingSink sink_;
  std::vector<std::string> seen_args_;
};

TEST_F(AgentServiceTest, AStopWritesTheMarkerAndStopsTheAgentThroughItsCancellation) {
  agentService svc = Service(0);
  EXPECT_EQ(Execute(svc, {ServiceControl::kOther, ServiceControl::kInterrogate, ServiceControl::kStop}), 0);
  EXPECT_THAT(sink_.reports(), ElementsAre(kStartPending, kRunning, kRunning, kStopPending));
  EXPECT_THAT(seen_args_, ElementsAre("-system-proxy", "-config", "x"));
  EXPECT_EQ(ReadAll(Marker()),
            R"({"at":"2026-01-02T03:04:05.5Z","os":")" + std::string(platform::OsName()) + "\"}");
  if (platform::testing::kHasModeBits) {
    EXPECT_EQ(Mode(Marker()), 0600u);
  }
}

TEST_F(AgentServiceTest, AShutdownWritesNoMarkerAndTheAgentsCodeIsTheServices) {
  agentService svc = Service(1);
  EXPECT_EQ(Execute(svc, {ServiceControl::kShutdown, ServiceControl::kInterrogate}), 1);
  EXPECT_FALSE(fs::exists(Marker()));
  auto reports = sink_.reports();
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports[2], kStopPending);
}

TEST_F(AgentServiceTest, AnAgentThatEndsByItselfEndsTheServiceWithItsCode) {
  agentService svc({"-system-proxy"}, dir_.path(),
                   [](const Ctx&, std::span<const std::string>) { return 75; });
  EXPECT_EQ(svc.Execute(sink_), 75);
  EXPECT_THAT(sink_.reports(), ElementsAre(kStartPending, kRunning)) << "no stop pending";
  EXPECT_FALSE(fs::exists(Marker()));
}

TEST(ServiceStoppedTest, TheNextRunReportsTheStopOnce) {
  TestDir dir;
  std::vector<std::string> lines;
  Logger log([&](std::string_view line) { lines.emplace_back(line); });
  log.SetClock([] { return kStopTime; });
  heartbeat::Repairs repairs;
  reportStopped(dir.path(), repairs, log);
  EXPECT_EQ(repairs.take().count, 0) << "no marker, nothing to report";

  ASSERT_TRUE(markStopped(dir.path(), kStopTime));
  reportStopped(dir.path(), repairs, log);
  EXPECT_FALSE(fs::exists(dir.path() / "service-stopped.json"));
  auto taken = repairs.take();
  EXPECT_EQ(taken.count, 1);
  EXPECT_THAT(taken.kinds, ElementsAre("service_stopped"));
  EXPECT_THAT(lines, ElementsAre(R"({"time":"2026-01-02T03:04:05.5Z","level":"WARN","msg":"tamper_repaired",)"
                                 R"("kind":"service_stopped"})"
                                 "\n"));
  reportStopped(dir.path(), repairs, log);
  EXPECT_EQ(repairs.take().count, 0);
}

TEST(ServiceLogTest, ALogOverTenMebibytesMovesAsideAndStandardErrorGoesToTheLog) {
  TestDir dir;
  fs::path agent_dir = dir.path() / "ProgramData" / "Ambertide";
  struct Case {
    uintmax_t size;
    bool moved;
  };
  for (const Case& c : {Case{kServiceLogLimit, false}, Case{kServiceLogLimit + 1, true}}) {
    fs::create_directories(agent_dir);
    fs::path log = agent_dir / "agent.log";
    WriteAll(log, "");
    fs::resize_file(log, c.size);
    WriteAll(agent_dir / "agent.log.1", "older");
    {
      auto redirect = OpenServiceLog(agent_dir);
      ASSERT_TRUE(redirect) << redirect.error().text();
      std::fputs("a line on standard error\n", stderr);
      std::fflush(stderr);
    }
    std::fputs("(standard error is back)\n", stderr);
    EXPECT_EQ(fs::file_size(agent_dir / "agent.log.1"), c.moved ? c.size : 5u) << c.size;
    EXPECT_EQ(fs::file_size(log), (c.moved ? 0 : c.size) + 25) << c.size;
    if (platform::testing::kHasModeBits) {
      EXPECT_EQ(Mode(agent_dir), 0700u);
    }
    if (c.moved) {
      if (platform::testing::kHasModeBits) {
        EXPECT_EQ(Mode(log), 0600u) << "a new log is the owner's only";
      }
    fs::remove_all(agent_dir);
    }
  }
}

}  // namespace
}  // namespace ambertide::agent
