#include "enroll/command.h"

#include <gtest/gtest.h>

#include <map>

#include "net/testing/fake_http_client.h"
#include "platform/testing/test_env.h"
#include "securedir/test_dir.h"

namespace ambertide::enroll {
namespace {

namespace fs = std::filesystem;
using net::testing::FakeHttpClient;

constexpr std::string_view kAnswerWithoutCA =
    R"({"device_id":"dev-1","key":"at_secret","config":{"forward_proxy":"https://fp.example"}})";
constexpr std::string_view kAnswerWithCA =
    R"({"device_id":"dev-1","key":"at_secret","config":{"forward_proxy":"https://fp.example",)"
    R"("ca_certificate_pem":"PEM"}})";
constexpr std::string_view kNoCANote =
    "note: the organization has no proxy CA yet; forward-proxy uses its shared CA\n";

class RunEnrollTest : public ::testing::Test {
 protected:
  CommandOutput Run(std::vector<std::string> args) {
    CommandDeps deps;
    deps.http = &http_;
    deps.default_dir = dir();
    deps.version = "9.8.7";
    deps.getenv = [this](std::string_view name) {
      auto it = env_.find(std::string(name));
      return it == env_.end() ? std::string() : it->second;
    };
    deps.hostname = [] { return Expected<std::string>(""); };
    return runEnroll(args, deps);
  }
  fs::path dir() const { return tmp_.path() / "Ambertide"; }

  TestDir tmp_;
  FakeHttpClient http_;
  std::map<std::string, std::string> env_;
};

TEST_F(RunEnrollTest, UsageErrorsExitWithTwoAndSendNothing) {
  WriteAll(tmp_.path() / "token", "");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;  // exact, or the beginning when it ends in "..."
  };
  const std::string needs = "enroll needs -server and a token (AMBERTIDE_ENROLLMENT_TOKEN or -token-file)\n";
  const std::vector<Case> cases = {
      {"nothing", {}, {}, needs},
      {"no server", {}, {{"AMBERTIDE_ENROLLMENT_TOKEN", "tok"}}, needs},
      {"no token", {"-server", "https://p.example"}, {}, needs},
      {"empty token file wins over the environment",
       {"-server", "https://p.example", "-token-file", (tmp_.path() / "token").string()},
       {{"AMBERTIDE_ENROLLMENT_TOKEN", "tok"}},
       needs},
      {"unreadable token file",
       {"-server", "https://p.example", "-token-file", (tmp_.path() / "missing").string()},
       {},
       "token-file: open " + (tmp_.path() / "missing").string() + ": " +
           platform::testing::MissingFileText() + "\n"},
      {"fail mode is case-sensitive",
       {"-server", "https://p.example", "-fail-mode", "Open"},
       {{"AMBERTIDE_ENROLLMENT_TOKEN", "tok"}},
       "fail-mode must be closed or open\n"},
      {"unknown flag", {"-sever", "x"}, {}, "flag provided but not defined: -sever\nUsage of enroll:\n..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_ = c.env;
    CommandOutput got = Run(c.args);
    EXPECT_EQ(got.exit_code, 2);
    EXPECT_EQ(got.out, "");
    if (c.err.ends_with("...")) {
      EXPECT_TRUE(got.err.starts_with(c.err.substr(0, c.err.size() - 3))) << got.err;
    } else {
      EXPECT_EQ(got.err, c.err);
    }
  }
  EXPECT_TRUE(http_.requests().empty());
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(RunEnrollTest, HelpExitsWithZero) {
  CommandOutput got = Run({"-h"});
  EXPECT_EQ(got.exit_code, 0);
  EXPECT_NE(got.err.find("  -fail-mode string\n    \tclosed or open (default \"closed\")\n"),
            std::string::npos)
      << got.err;
  EXPECT_NE(got.err.find("-token-file string\n    \tfile holding the enrollment token (else "
                         "AMBERTIDE_ENROLLMENT_TOKEN)\n"),
            std::string::npos);
}

TEST_F(RunEnrollTest, EnrollsWithTheTrimmedTokenFile) {
  WriteAll(tmp_.path() / "token", "  tok-from-file\r\n");
  env_["AMBERTIDE_ENROLLMENT_TOKEN"] = "tok-from-env";
  http_.Answer(201, kAnswerWithoutCA);
  CommandOutput got = Run({"-server", "http://localhost:8080/", "-token-file",
                           (tmp_.path() / "token").string(), "-fail-mode", "open"});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(got.out, "enrolled device dev-1; config written to " + (dir() / "agent.json").string() + "\n" +
                         std::string(kNoCANote));
  EXPECT_EQ(got.err, "");
  auto reqs = http_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].url, "http://localhost:8080/agent/v1/enroll");
  EXPECT_EQ(reqs[0].body,
            R"({"token":"tok-from-file","hostname":"unknown","os":"windows","agent_version":"9.8.7"})");
  std::string agent_json = ReadAll(dir() / "agent.json");
  EXPECT_NE(agent_json.find("\"fail_mode\": \"open\""), std::string::npos);
  EXPECT_NE(agent_json.find("\"server\": \"http://localhost:8080\""), std::string::npos);
}

TEST_F(RunEnrollTest, UpdateUrlIsWrittenOnlyWhenItPasses) {
  struct Case {
    std::string url;
    std::string err;
    bool written;
  };
  const std::vector<Case> cases = {
      {"https://updates.example/m.json", "", true},
      {"http://updates.example/m.json",
       "warning: -update-url ignored (update_url: must be an https:// URL (http:// only for localhost))\n",
       false},
  };
  env_["AMBERTIDE_ENROLLMENT_TOKEN"] = "tok";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    http_.Answer(201, kAnswerWithCA);
    CommandOutput got = Run({"-server", "https://p.example", "-update-url", c.url, "-force"});
    ASSERT_EQ(got.exit_code, 0) << got.err;
    EXPECT_EQ(got.err, c.err);
    // With a CA there is no note.
    EXPECT_EQ(got.out, "enrolled device dev-1; config written to " + (dir() / "agent.json").string() + "\n");
    EXPECT_EQ(ReadAll(dir() / "agent.json").find("\"update_url\": \"" + c.url + "\"") != std::string::npos,
              c.written);
  }
}

TEST_F(RunEnrollTest, RefusedOrBrokenAnswersWriteNothing) {
  struct Case {
    std::string name;
    int status;  // 0: no answer
    std::string body;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"token rejected", 401, "", "enrollment token is invalid, revoked, expired or used up\n"},
      {"refused", 409, R"({"code":"limit","title":"Too many devices"})",
       "enroll: platform answered 409 limit Too many devices\n"},
      {"malformed", 201, "{\"key\":", "enroll: unreadable response: unexpected end of JSON input\n"},
      {"missing members", 201, R"({"device_id":"d","key":"at_k"})",
       "enroll: response is missing the key or forward-proxy URL\n"},
      {"oversized", 201,
       std::string(kAnswerWithCA).insert(1, "\"pad\":\"" + std::string(1 << 20, ' ') + "\","),
       "enroll: unreadable response: unexpected end of JSON input\n"},
      {"no answer", 0, "", "enroll: dial tcp: connection refused\n"},
  };
  env_["AMBERTIDE_ENROLLMENT_TOKEN"] = "tok";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.status == 0) {
      http_.FailWith("dial tcp: connection refused");
    } else {
      http_.Answer(c.status, c.body);
    }
    CommandOutput got = Run({"-server", "https://p.example"});
    EXPECT_EQ(got.exit_code, 1);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.out, "");
    EXPECT_FALSE(fs::exists(dir()));
  }
}

TEST_F(RunEnrollTest, SecondEnrollmentNeedsForce) {
  env_["AMBERTIDE_ENROLLMENT_TOKEN"] = "tok";
  http_.Answer(201, kAnswerWithCA);
  ASSERT_EQ(Run({"-server", "https://p.example"}).exit_code, 0);
  CommandOutput again = Run({"-server", "https://p.example"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, (dir() / "device.key").string() +
                           " already exists - this device is enrolled (use -force to enroll again)\n");
  EXPECT_EQ(Run({"-server", "https://p.example", "-force"}).exit_code, 0);
}

}  // namespace
}  // namespace ambertide::enroll
