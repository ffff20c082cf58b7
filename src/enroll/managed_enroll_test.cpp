#include "enroll/managed_enroll.h"

#include <gtest/gtest.h>

#include "securedir/test_dir.h"

namespace ambertide::enroll {
namespace {

namespace fs = std::filesystem;

Result Answer(bool with_ca) {
  Result r;
  r.DeviceID = "dev-1";
  r.Key = "at_secret";
  r.Config.ForwardProxy = "https://fp.example:8443";
  if (with_ca) r.Config.CACertificatePEM = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  return r;
}

TEST(WriteEnrollment, WritesFailModeAndUpdateUrlAndTrustsTheCa) {
  TestDir tmp;
  std::vector<fs::path> trusted;
  managed::Settings s{.Server = "https://platform.example", .FailMode = "open",
                      .UpdateURL = "https://updates.example/manifest.json", .TrustCA = true};
  ASSERT_TRUE(writeEnrollment(tmp.path(), Answer(true), [&](const fs::path& p) {
    trusted.push_back(p);
    return Ok();
  }, Logger(), s));
  std::string cfg = ReadAll(tmp.path() / "agent.json");
  EXPECT_NE(cfg.find("\"fail_mode\": \"open\""), std::string::npos);
  EXPECT_NE(cfg.find("\"update_url\": \"https://updates.example/manifest.json\""), std::string::npos);
  EXPECT_EQ(trusted, (std::vector<fs::path>{tmp.path() / "org-ca.pem"}));
}

TEST(WriteEnrollment, BadUpdateUrlIsIgnoredAndNoCaMeansNoTrust) {
  TestDir tmp;
  int trusts = 0;
  managed::Settings s{.Server = "https://platform.example", .FailMode = "Open", .UpdateURL = "ftp://x",
                      .TrustCA = true};
  ASSERT_TRUE(writeEnrollment(tmp.path(), Answer(false), [&](const fs::path&) {
    ++trusts;
    return Ok();
  }, Logger(), s));
  std::string cfg = ReadAll(tmp.path() / "agent.json");
  EXPECT_NE(cfg.find("\"fail_mode\": \"closed\""), std::string::npos);
  EXPECT_EQ(cfg.find("update_url"), std::string::npos);
  EXPECT_EQ(trusts, 0);
}

TEST(WriteEnrollment, AFailedWriteLeavesNoAgentJson) {
  TestDir tmp;
  tmp.Write("device.key", "at_old\n");
  managed::Settings s{.Server = "https://platform.example"};
  EXPECT_FALSE(writeEnrollment(tmp.path(), Answer(false), {}, Logger(), s));
  EXPECT_FALSE(fs::exists(tmp.path() / "agent.json"));
  // A key left behind by an attempt that failed is replaced when the caller knows nobody is enrolled.
  ASSERT_TRUE(writeEnrollment(tmp.path(), Answer(false), {}, Logger(), s, true));
  EXPECT_EQ(ReadAll(tmp.path() / "device.key"), "at_secret\n");
}

}  // namespace
}  // namespace ambertide::enroll
