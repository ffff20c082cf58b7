#include "netdetect/captive.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ambertide::netdetect {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kProbe = "http://detect.example/hotspot.html";

TEST(CaptiveTest, PortalOfAnAnswer) {
  struct Case {
    ProbeAnswer answer;
    std::optional<std::string> want;
  };
  const std::string probe(kProbe);
  const Case cases[] = {
      {{200, "", "<HTML><BODY>Success</BODY></HTML>"}, std::nullopt},
      {{200, "", "Welcome to the hotel Wi-Fi"}, probe},
      {{204, "", ""}, probe},
      {{302, "http://portal.example/login?x=1", ""}, "http://portal.example/login?x=1"},
      {{307, "https://portal.example:8443/", "Success"}, "https://portal.example:8443/"},
      {{302, "/login", ""}, probe},
      {{302, "ftp://portal.example/", ""}, probe},
      {{302, "http://", ""}, probe},
      {{302, "http://portal.example/a b", ""}, probe},
      {{302, "", ""}, probe},
      {{200, "http://portal.example/", "success"}, probe},
      {{511, "", "Network Authentication Required"}, probe},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PortalOf(kProbe, kCaptiveExpect, c.answer), c.want)
        << c.answer.status << " " << c.answer.location;
  }
}

class CaptiveDetectorTest : public ::testing::Test {
 protected:
  CaptiveDetector& Make() {
    detector_ = std::make_unique<CaptiveDetector>(CaptiveDetector::Deps{
        .Reachable = [this] { return reachable_; },
        .ProbeURL = std::string(kProbe),
        .HTTP = [this](const Ctx&, const std::string& url) -> Result<ProbeAnswer> {
          ++probes_;
          EXPECT_EQ(url, kProbe);
          if (!answer_) return Fail("dial tcp: connection refused");
          return *answer_;
        },
        .Log = Logger([this](std::string_view l) { log_ += l; }),
    });
    return *detector_;
  }

  bool reachable_ = false;
  std::optional<ProbeAnswer> answer_;
  int probes_ = 0;
  std::string log_;
  SystemTime t0_ = SystemTime{} + std::chrono::hours(24 * 365 * 50);
  std::unique_ptr<CaptiveDetector> detector_;
};

TEST_F(CaptiveDetectorTest, NoProbeWhileTheForwardProxyIsReachable) {
  reachable_ = true;
  answer_ = ProbeAnswer{302, "http://portal.example/", ""};
  CaptiveState st = Make().Check(Ctx::Background(), t0_);
  EXPECT_FALSE(st.Captive);
  EXPECT_EQ(st.Checked, t0_);
  EXPECT_EQ(probes_, 0);
}

TEST_F(CaptiveDetectorTest, AProbeErrorIsNoPortal) {
  auto& d = Make();
  EXPECT_FALSE(d.Check(Ctx::Background(), t0_).Captive);
  EXPECT_EQ(probes_, 1);
  EXPECT_TRUE(log_.empty());
}

TEST_F(CaptiveDetectorTest, KeepsTheFirstSeenTimeAndLogsComingAndGoing) {
  auto& d = Make();
  answer_ = ProbeAnswer{302, "http://portal.example/login", ""};
  CaptiveState st = d.Check(Ctx::Background(), t0_);
  EXPECT_TRUE(st.Captive);
  EXPECT_EQ(st.Portal, "http://portal.example/login");
  EXPECT_EQ(st.Since, t0_);
  EXPECT_NE(log_.find(R"("level":"WARN","msg":"captive_portal","portal_host":"portal.example")"),
            std::string::npos)
      << log_;

  // Still there, even at another URL: the first-seen time stays, nothing more is logged.
  answer_ = ProbeAnswer{200, "", "sign in here"};
  st = d.Check(Ctx::Background(), t0_ + 10s);
  EXPECT_EQ(st.Portal, kProbe);
  EXPECT_EQ(st.Since, t0_);
  EXPECT_EQ(st.Checked, t0_ + 10s);
  EXPECT_EQ(d.State().Since, t0_);

  answer_ = ProbeAnswer{200, "", "Success"};
  st = d.Check(Ctx::Background(), t0_ + 20s);
  EXPECT_FALSE(st.Captive);
  EXPECT_EQ(st.Portal, "");
  EXPECT_EQ(st.Since, SystemTime{});
  EXPECT_NE(log_.find(R"("level":"INFO","msg":"captive_portal_gone")"), std::string::npos) << log_;
  EXPECT_EQ(std::count(log_.begin(), log_.end(), '\n'), 2) << log_;

  // Back again: a new first-seen time.
  answer_ = ProbeAnswer{302, "http://portal.example/login", ""};
  EXPECT_EQ(d.Check(Ctx::Background(), t0_ + 30s).Since, t0_ + 30s);
}

TEST(CaptiveStateTest, PausedUntil) {
  SystemTime since = SystemTime{} + std::chrono::hours(24 * 365 * 50);
  CaptiveState portal{.Captive = true, .Portal = "http://p.example/", .Since = since};
  EXPECT_EQ(portal.PausedUntil(10), since + 10min);
  EXPECT_EQ(portal.PausedUntil(0), SystemTime{});
  EXPECT_EQ(portal.PausedUntil(-5), SystemTime{});
  EXPECT_EQ(CaptiveState{}.PausedUntil(10), SystemTime{});
  CaptiveState no_since{.Captive = true, .Portal = "http://p.example/"};
  EXPECT_EQ(no_since.PausedUntil(10), SystemTime{});
}

}  // namespace
}  // namespace ambertide::netdetect
