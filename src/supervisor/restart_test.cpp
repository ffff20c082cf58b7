#include "supervisor/restart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace ambertide::supervisor {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;

using End = RestartPolicy::End;

std::vector<Duration> Waits(const std::vector<End>& ends) {
  RestartPolicy p(1s, 30s, 60s);
  std::vector<Duration> out;
  for (const auto& e : ends) out.push_back(p.Next(e));
  return out;
}

End Crash(Duration ran = 100ms) { return End{.started = true, .exit_code = 1, .ran = ran}; }

TEST(RestartPolicyTest, TheWaitsFollowTheChildrensEnds) {
  struct Case {
    const char* name;
    std::vector<End> ends;
    std::vector<Duration> want;
  };
  const Case cases[] = {
      {"quick crashes double up to the limit",
       {Crash(), Crash(), Crash(), Crash(), Crash(), Crash(), Crash()},
       {1s, 2s, 4s, 8s, 16s, 30s, 30s}},
      {"a requested restart is at once and keeps the delay",
       {Crash(), Crash(), End{.exit_code = 75, .ran = 5s}, Crash()},
       {1s, 2s, 0s, 4s}},
      {"start failures count like crashes",
       {End{.started = false}, End{.started = false, .exit_code = 75}, Crash()},
       {1s, 2s, 4s}},
      {"a long run resets the delay only for the starts after it",
       {Crash(), Crash(), Crash(), Crash(61s), Crash(), Crash()},
       {1s, 2s, 4s, 8s, 1s, 2s}},
      {"exactly the stable time counts as long", {Crash(), Crash(60s), Crash()}, {1s, 2s, 1s}},
      {"a requested restart after a long run resets too",
       {Crash(), Crash(), End{.exit_code = 75, .ran = 90s}, Crash()},
       {1s, 2s, 0s, 1s}},
      {"a clean exit is not special", {End{.exit_code = 0}, End{.exit_code = 0}}, {1s, 2s}},
      {"a signal (code -1) is a crash", {End{.exit_code = -1}, End{.exit_code = -1}}, {1s, 2s}},
  };
  for (const auto& c : cases) EXPECT_THAT(Waits(c.ends), ElementsAreArray(c.want)) << c.name;
}

}  // namespace
}  // namespace ambertide::supervisor
