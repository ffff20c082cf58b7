#include "agent/status_checks.h"

#include <gtest/gtest.h>

namespace ambertide::agent {
namespace {

using namespace std::chrono_literals;
using localapi::Check;

std::string Row(const Check& c) {
  std::string s = c.id + "/" + c.state + "/" + c.detail;
  if (!c.fix.empty()) s += " fix=" + c.fix;
  if (!c.network.empty()) s += " net=" + c.network;
  if (c.since) s += " since";
  return s;
}

TEST(StatusChecks, SystemProxyRows) {
  EXPECT_EQ(Row(systemProxyCheck(true, true)), "system_proxy/ok/applied");
  EXPECT_EQ(Row(systemProxyCheck(true, false)), "system_proxy/fail/missing");
  EXPECT_EQ(Row(systemProxyCheck(false, true)), "system_proxy/warn/off");
}

TEST(StatusChecks, CertificateRows) {
  SystemTime now = *ParseRFC3339("2026-12-15T00:00:00Z");
  struct Case {
    CertificateInputs in;
    std::string want;
  } cases[] = {
      {{.file_read = false}, "certificate/info/none"},
      {{.file_read = true}, "certificate/warn/unknown"},
      {{.file_read = true, .trusted = false}, "certificate/fail/untrusted fix=trust_ca"},
      {{.file_read = true, .trusted = true}, "certificate/ok/trusted"},
      {{.file_read = true, .trusted = true, .expiry = now + 31 * 24h}, "certificate/ok/trusted since"},
      {{.file_read = true, .trusted = true, .expiry = now + 30 * 24h}, "certificate/ok/trusted since"},
      {{.file_read = true, .trusted = true, .expiry = now + 29 * 24h}, "certificate/warn/expiring since"},
      {{.file_read = true, .trusted = true, .expiry = now - 1h}, "certificate/warn/expiring since"},
  };
  for (const auto& c : cases) EXPECT_EQ(Row(certificateCheck(c.in, now)), c.want);
  auto expiring = certificateCheck({.file_read = true, .trusted = true, .expiry = now + 29 * 24h}, now);
  EXPECT_EQ(expiring.since, now + 29 * 24h);
}

TEST(StatusChecks, CloudRows) {
  EXPECT_EQ(Row(cloudCheck({.via_trusted_network = true})), "cloud/info/via_network");
  EXPECT_EQ(Row(cloudCheck({.probe_ok = true, .probe_ms = 37})), "cloud/ok/37 ms");
  EXPECT_EQ(Row(cloudCheck({.probe_ok = false, .captive_portal = true})), "cloud/fail/captive_portal fix=open_portal");
  EXPECT_EQ(Row(cloudCheck({})), "cloud/fail/unreachable");
}

TEST(StatusChecks, PolicyRowsTestErrorFirstThenRevision) {
  SystemTime t = *ParseRFC3339("2026-12-15T00:00:00Z");
  EXPECT_EQ(Row(policyCheck({})), "policy/info/not_managed");
  EXPECT_EQ(Row(policyCheck({.has_syncer = true, .last_error = "policy: HTTP 500", .revision = 7})),
            "policy/fail/policy: HTTP 500 fix=sync_policy");
  EXPECT_EQ(Row(policyCheck({.has_syncer = true, .revision = 7, .synced = t})), "policy/ok/v7 since");
  EXPECT_EQ(Row(policyCheck({.has_syncer = true})), "policy/warn/pending fix=sync_policy");
}

TEST(StatusChecks, OptionalRows) {
  EXPECT_FALSE(networkCheck({.state = "off"}));
  EXPECT_FALSE(networkCheck({}));
  EXPECT_EQ(Row(*networkCheck({.trusted = true, .state = "trusted", .network = "HQ"})),
            "network/info/trusted net=HQ");
  EXPECT_EQ(Row(*networkCheck({.state = "not_matched"})), "network/ok/not_matched");
  EXPECT_FALSE(otherClientsCheck({}));
  EXPECT_EQ(Row(*otherClientsCheck({"Client A", "Client B"})), "other_clients/info/Client A; Client B");
  EXPECT_EQ(Row(developerToolsCheck(false)), "developer_tools/info/on");
  EXPECT_EQ(Row(developerToolsCheck(true)), "developer_tools/warn/env_failed");
}

}  // namespace
}  // namespace ambertide::agent
