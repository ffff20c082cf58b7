#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/json_writer.h"
#include "enroll/enroll.h"
#include "platform/testing/test_env.h"
#include "securedir/test_dir.h"

namespace ambertide::enroll {
namespace {

namespace fs = std::filesystem;

Result FullAnswer() {
  Result r;
  r.DeviceID = "dev-1";
  r.Key = "at_secret";
  r.Config.ForwardProxy = "https://fp.example:8443";
  r.Config.Hosts = std::vector<std::string>{"api.example.com", "*.chat.example"};
  r.Config.CACertificatePEM = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  r.Config.PolicyPublicKey = "cGs=";
  return r;
}

TEST(WriteTest, WritesTheThreeFilesExactly) {
  TestDir tmp;
  fs::path dir = tmp.path() / "a" / "Ambertide";
  auto written = Write(dir, FullAnswer(), "https://platform.example//", "", "open", false);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(*written, dir / "agent.json");

  EXPECT_EQ(Entries(dir), (std::set<std::string>{"agent.json", "device.key", "org-ca.pem"}));
  EXPECT_EQ(ReadAll(dir / "device.key"), "at_secret\n");
  EXPECT_EQ(ReadAll(dir / "org-ca.pem"), *FullAnswer().Config.CACertificatePEM);
  std::string agent_json = ReadAll(dir / "agent.json");
  EXPECT_EQ(agent_json,
            "{\n"
            "  \"device_id\": \"dev-1\",\n"
            "  \"fail_mode\": \"open\",\n"
            "  \"forward_proxy\": \"https://fp.example:8443\",\n"
            "  \"hosts\": [\n"
            "    \"api.example.com\",\n"
            "    \"*.chat.example\"\n"
            "  ],\n"
            "  \"key_file\": " +
                json::QuoteString((dir / "device.key").string()) +
                ",\n"
                "  \"policy_public_key\": \"cGs=\",\n"
                "  \"server\": \"https://platform.example\"\n"
                "}\n");
  EXPECT_EQ(agent_json.find("at_secret"), std::string::npos);

  if (platform::testing::kHasModeBits) {
    EXPECT_EQ(Mode(dir / "device.key"), 0600u);
  }
  if (platform::testing::kHasModeBits) {
    EXPECT_EQ(Mode(dir / "agent.json"), 0600u);
  }
  if (platform::testing::kHasModeBits) {
    EXPECT_EQ(Mode(dir / "org-ca.pem"), 0644u);
  }
  if (platform::testing::kHasModeBits) {
    EXPECT_EQ(Mode(dir), 0700u);
  }
  if (platform::testing::kHasModeBits) {
    EXPECT_EQ(Mode(dir.parent_path()), 0700u);
  }
}

TEST(WriteTest, WritesOnlyTheMembersThatApply) {
  struct Case {
    std::string name;
    void (*change)(Result&);
    std::string server, listen, fail_mode;
    std::string agent_json;  // with KEYFILE for the key file's path
    bool org_ca;
  };
  const std::vector<Case> cases = {
      {"no hosts, no CA, no key, no server, no fail mode",
       [](Result& r) {
         r.Config.Hosts.reset();
         r.Config.CACertificatePEM.reset();
         r.Config.PolicyPublicKey.reset();
       },
       "", "", "",
       "{\n  \"device_id\": \"dev-1\",\n  \"forward_proxy\": \"https://fp.example:8443\",\n  \"hosts\": "
       "null,\n"
       "  \"key_file\": \"KEYFILE\"\n}\n",
       false},
      {"empty hosts, empty CA and key, a listen address",
       [](Result& r) {
         r.Config.Hosts = std::vector<std::string>{};
         r.Config.CACertificatePEM = "";
         r.Config.PolicyPublicKey = "";
       },
       "https://p.example", "127.0.0.1:4000", "closed",
       "{\n  \"device_id\": \"dev-1\",\n  \"fail_mode\": \"closed\",\n  \"forward_proxy\": "
       "\"https://fp.example:8443\",\n"
       "  \"hosts\": [],\n  \"key_file\": \"KEYFILE\",\n  \"listen\": \"127.0.0.1:4000\",\n"
       "  \"server\": \"https://p.example\"\n}\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir tmp;
    Result r = FullAnswer();
    c.change(r);
    ASSERT_TRUE(Write(tmp.path(), r, c.server, c.listen, c.fail_mode, false));
    std::string want = c.agent_json;
    want.replace(want.find("\"KEYFILE\""), 9, json::QuoteString((tmp.path() / "device.key").string()));
    EXPECT_EQ(ReadAll(tmp.path() / "agent.json"), want);
    EXPECT_EQ(fs::exists(tmp.path() / "org-ca.pem"), c.org_ca);
  }
}

TEST(WriteTest, RefusesAnExistingKeyUnlessForced) {
  TestDir tmp;
  ASSERT_TRUE(Write(tmp.path(), FullAnswer(), "", "", "closed", false));
  Result second = FullAnswer();
  second.Key = "at_other";
  second.DeviceID = "dev-2";
  auto again = Write(tmp.path(), second, "", "", "closed", false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(),
            (tmp.path() / "device.key").string() +
                " already exists - this device is enrolled (use -force to enroll again)");
  EXPECT_EQ(ReadAll(tmp.path() / "device.key"), "at_secret\n");

  ASSERT_TRUE(Write(tmp.path(), second, "", "", "closed", true));
  EXPECT_EQ(ReadAll(tmp.path() / "device.key"), "at_other\n");
  EXPECT_NE(ReadAll(tmp.path() / "agent.json").find("\"dev-2\""), std::string::npos);
}

TEST(WriteTest, UninstallSecretIsHandedOverAfterTheKeyAndStopsOnError) {
  TestDir tmp;
  Result r = FullAnswer();
  r.UninstallSecret = "s3cret";
  std::string got;
  auto failing = [&got](std::string_view secret) -> Status {
    got = secret;
    return Fail("store: denied");
  };
  auto w = Write(tmp.path(), r, "", "", "closed", false, failing);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "store: denied");
  EXPECT_EQ(got, "s3cret");
  // Written before the failing step, and nothing after it.
  EXPECT_EQ(Entries(tmp.path()), (std::set<std::string>{"device.key"}));
}

TEST(WriteTest, PauseSecretIsKeptOwnerOnlyAndAStaleOneIsRemoved) {
  TestDir tmp;
  Result r = FullAnswer();
  r.PauseSecret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
  ASSERT_TRUE(Write(tmp.path(), r, "", "", "closed", false));
  EXPECT_EQ(ReadAll(tmp.path() / "pause-secret"), "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP\n");
  if (platform::testing::kHasModeBits) {
    EXPECT_EQ(Mode(tmp.path() / "pause-secret"), 0600u);
  }
  EXPECT_EQ(ReadAll(tmp.path() / "agent.json").find("JBSWY3DP"), std::string::npos) << "not in agent.json";

  // Enrolled again without a secret (or with one that cannot be base32): the old one goes.
  for (std::string secret : {"", "not base32!", "JBSWY3DP"}) {
    WriteAll(tmp.path() / "pause-secret", "old\n");
    r.PauseSecret = secret;
    ASSERT_TRUE(Write(tmp.path(), r, "", "", "closed", true));
    EXPECT_FALSE(fs::exists(tmp.path() / "pause-secret")) << secret;
  }
}

TEST(SetOptionTest, KeepsTheFormOfTheFile) {
  TestDir tmp;
  Result r = FullAnswer();
  r.Config.Hosts.reset();
  r.Config.PolicyPublicKey.reset();
  auto path = Write(tmp.path(), r, "https://p.example", "", "closed", false);
  ASSERT_TRUE(path);
  ASSERT_TRUE(SetOption(*path, "update_url", "https://updates.example/manifest.json"));
  EXPECT_EQ(ReadAll(*path),
            "{\n  \"device_id\": \"dev-1\",\n  \"fail_mode\": \"closed\",\n"
            "  \"forward_proxy\": \"https://fp.example:8443\",\n  \"hosts\": null,\n"
            "  \"key_file\": " +
                json::QuoteString((tmp.path() / "device.key").string()) +
                ",\n  \"server\": \"https://p.example\",\n"
                "  \"update_url\": \"https://updates.example/manifest.json\"\n}\n");
  if (platform::testing::kHasModeBits) {
    EXPECT_EQ(Mode(*path), 0600u);
  }
  EXPECT_EQ(Entries(tmp.path()), (std::set<std::string>{"agent.json", "device.key", "org-ca.pem"}));
}

TEST(SetOptionTest, RewritesAnyObjectInByteOrder) {
  TestDir tmp;
  fs::path p = tmp.path() / "agent.json";
  WriteAll(p, R"({"z":1,"Z":[true,null],"a":{"y":2.5,"b":"x"},"m":"old"})");
  ASSERT_TRUE(SetOption(p, "m", "new"));
  EXPECT_EQ(ReadAll(p),
            "{\n  \"Z\": [\n    true,\n    null\n  ],\n  \"a\": {\n    \"b\": \"x\",\n    \"y\": 2.5\n  },\n"
            "  \"m\": \"new\",\n  \"z\": 1\n}\n");
}

TEST(SetOptionTest, LeavesUnreadableFilesAlone) {
  TestDir tmp;
  EXPECT_FALSE(SetOption(tmp.path() / "missing.json", "k", "v"));
  for (std::string content : {"{\"a\":", "[1,2]"}) {
    SCOPED_TRACE(content);
    fs::path p = tmp.path() / "agent.json";
    WriteAll(p, content);
    EXPECT_FALSE(SetOption(p, "k", "v"));
    EXPECT_EQ(ReadAll(p), content);
  }
}

}  // namespace
}  // namespace ambertide::enroll
