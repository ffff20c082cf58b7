#include "netdetect/trusted.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ambertide::netdetect {
namespace {

using namespace std::chrono_literals;

class TrustedTest : public ::testing::Test {
 protected:
  TrustedDetector& Make() {
    detector_ = std::make_unique<TrustedDetector>(TrustedDetector::Deps{
        .Networks = [this] { return nets_; },
        .Probe = [this](const Ctx&) -> Status {
          ++probes_;
          return probe_ok_ ? Ok() : Status(Fail("tls: certificate verify failed"));
        },
        .Addrs = [this]() -> Result<std::vector<std::string>> {
          if (addrs_error_) return Fail("getifaddrs: no");
          return addrs_;
        },
        .HasCA = [this] { return has_ca_; },
        .Log = Logger([this](std::string_view l) { log_ += l; }),
        .now = [this] { return now_; },
    });
    return *detector_;
  }
  const std::string& Logged() const { return log_; }

  std::vector<std::string> nets_;
  std::vector<std::string> addrs_ = {"127.0.0.1", "192.0.2.2", "fe80::1"};
  bool addrs_error_ = false;
  bool has_ca_ = true;
  bool probe_ok_ = true;
  int probes_ = 0;
  SystemTime now_ = SystemTime{} + std::chrono::hours(24 * 365 * 50);
  std::string log_;
  std::unique_ptr<TrustedDetector> detector_;
};

TEST_F(TrustedTest, VerdictsFromPrefixesAddressesCaAndProbe) {
  struct Case {
    std::vector<std::string> nets;
    bool addrs_error;
    bool has_ca;
    bool probe_ok;
    std::string detail;
    std::string network;
    int probes;
  };
  const Case cases[] = {
      {{}, false, true, true, "off", "", 0},
      {{"bogus", "10.0.0.0/40"}, false, true, true, "off", "", 0},
      {{"10.0.0.0/8"}, false, true, true, "not_matched", "", 0},
      {{"127.0.0.0/8", "fe80::/10"}, false, true, true, "not_matched", "", 0},  // local addresses never count
      {{"192.0.2.0/24"}, true, true, true, "not_matched", "", 0},
      {{"192.0.2.9/24"}, false, false, true, "no_ca", "192.0.2.0/24", 0},
      {{"192.0.2.9/24"}, false, true, false, "unverified", "192.0.2.0/24", 1},
      {{"10.0.0.0/8", "192.0.2.2/32", "192.0.0.0/8"}, false, true, true, "trusted", "192.0.2.2/32", 1},
  };
  for (const auto& c : cases) {
    nets_ = c.nets;
    addrs_error_ = c.addrs_error;
    has_ca_ = c.has_ca;
    probe_ok_ = c.probe_ok;
    probes_ = 0;
    auto& d = Make();
    EXPECT_EQ(d.State().Detail, "off");
    TrustedState st = d.Check(Ctx::Background());
    EXPECT_EQ(st.Detail, c.detail) << c.nets.size();
    EXPECT_EQ(st.Network, c.network);
    EXPECT_EQ(st.Trusted, c.detail == "trusted");
    EXPECT_EQ(d.Trusted(), c.detail == "trusted");
    EXPECT_EQ(st.Checked, now_);
    EXPECT_EQ(probes_, c.probes);
  }
  EXPECT_NE(Logged().find(R"("msg":"trusted_network_addrs")"), std::string::npos);
  EXPECT_NE(Logged().find(R"("msg":"trusted_network_unverified","network":"192.0.2.0/24","error":"tls: )"),
            std::string::npos)
      << Logged();
}

TEST_F(TrustedTest, ProbesOncePerMinuteWhileNothingChanges) {
  nets_ = {"192.0.2.0/24"};
  auto& d = Make();
  d.Check(Ctx::Background());
  now_ += 10s;
  EXPECT_EQ(d.Check(Ctx::Background()).Detail, "trusted");
  now_ += 10s;
  d.Check(Ctx::Background());
  EXPECT_EQ(probes_, 1);
  now_ += 41s;
  d.Check(Ctx::Background());
  EXPECT_EQ(probes_, 2);

  // A change of addresses or prefixes probes at once.
  addrs_.push_back("10.1.1.1");
  d.Check(Ctx::Background());
  EXPECT_EQ(probes_, 3);
  nets_.push_back("10.0.0.0/8");
  d.Check(Ctx::Background());
  EXPECT_EQ(probes_, 4);
  EXPECT_EQ(std::count(Logged().begin(), Logged().end(), '\n'), 1) << "one join: " << Logged();
  EXPECT_NE(Logged().find(R"("msg":"trusted_network_joined","network":"192.0.2.0/24")"), std::string::npos);
}

TEST_F(TrustedTest, DistrustEndsTheVerdictAndTheNextCheckProbesAgain) {
  nets_ = {"192.0.2.0/24"};
  auto& d = Make();
  d.Check(Ctx::Background());
  ASSERT_TRUE(d.Trusted());
  d.Distrust();
  EXPECT_FALSE(d.Trusted());
  EXPECT_EQ(d.State().Detail, "unverified");
  probe_ok_ = false;
  now_ += 1s;
  EXPECT_EQ(d.Check(Ctx::Background()).Detail, "unverified");
  EXPECT_EQ(probes_, 2);
  // An unverified verdict is reused like a trusted one.
  now_ += 10s;
  d.Check(Ctx::Background());
  EXPECT_EQ(probes_, 2);
}

TEST_F(TrustedTest, LogsLeavingTheNetworkWithTheNewDetail) {
  nets_ = {"192.0.2.0/24"};
  auto& d = Make();
  d.Check(Ctx::Background());
  nets_ = {"10.0.0.0/8"};
  EXPECT_EQ(d.Check(Ctx::Background()).Detail, "not_matched");
  EXPECT_NE(Logged().find(R"("msg":"trusted_network_left","detail":"not_matched")"), std::string::npos)
      << Logged();
}

TEST_F(TrustedTest, ACancelledProbeIsNotLogged) {
  nets_ = {"192.0.2.0/24"};
  probe_ok_ = false;
  auto& d = Make();
  Ctx ctx = Ctx::WithCancel(Ctx::Background());
  ctx.Cancel();
  EXPECT_EQ(d.Check(ctx).Detail, "unverified");
  EXPECT_EQ(Logged().find("trusted_network_unverified"), std::string::npos);
}

}  // namespace
}  // namespace ambertide::netdetect
