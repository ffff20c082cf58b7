#include "supervisor/fallback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ambertide::supervisor {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

constexpr std::string_view kRestarting =
    R"({"code":"agent_restarting","detail":"the Ambertide agent is restarting","status":503,)"
    R"("title":"Service Unavailable","type":"about:blank"})"
    "\n";

TEST(FallbackTest, CachedPacForLoopbackHostsAndRestartingForEverythingElse) {
  const std::string pac = "function FindProxyForURL(url, host) { return \"DIRECT\"; }";
  struct Case {
    std::string_view peer, method, target, host;
    bool cached;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", "GET", "/proxy.pac", "127.0.0.1:3129", true, 200},
      {"127.0.0.1:5000", "GET", "/proxy.pac", "LOCALHOST", true, 200},
      {"[::1]:5000", "GET", "/proxy.pac", "[::1]:3129", true, 200},
      {"127.0.0.1:5000", "GET", "/proxy.pac?x=1", "localhost:3129", true, 200},
      {"127.0.0.1:5000", "GET", "/proxy.pac", "localhost:3129", false, 404},
      {"127.0.0.1:5000", "GET", "/proxy.pac", "evil.example", true, 503},
      {"127.0.0.1:5000", "HEAD", "/proxy.pac", "localhost", true, 503},
      {"127.0.0.1:5000", "GET", "/healthz", "localhost", true, 503},
      {"127.0.0.1:5000", "CONNECT", "api.openai.com:443", "api.openai.com:443", true, 503},
      {"127.0.0.1:5000", "GET", "http://localhost/proxy.pac", "localhost", true, 503},
      {"10.1.2.3:5000", "GET", "/proxy.pac", "127.0.0.1:3129", true, 403},
      {"10.1.2.3:5000", "CONNECT", "api.openai.com:443", "api.openai.com:443", true, 403},
  };
  for (const auto& c : cases) {
    FallbackAnswer a = Fallback(c.peer, c.method, c.target, c.host, c.cached ? &pac : nullptr);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " from " << c.peer;
  }
}

TEST(FallbackTest, AnswersByteForByte) {
  const std::string pac = "exact\r\nbytes\0here";
  FallbackAnswer a = Fallback("127.0.0.1:1", "GET", "/proxy.pac", "localhost", &pac);
  EXPECT_EQ(a.body, pac);
  EXPECT_THAT(a.headers, ElementsAre(Pair("Connection", "close"),
                                     Pair("Content-Type", "application/x-ns-proxy-autoconfig"),
                                     Pair("Cache-Control", "no-store")));

  a = Fallback("127.0.0.1:1", "CONNECT", "api.openai.com:443", "api.openai.com:443", &pac);
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, kRestarting);
  EXPECT_THAT(a.headers,
              ElementsAre(Pair("Connection", "close"), Pair("X-Ambertide-Agent", "agent_restarting"),
                          Pair("Content-Type", "application/problem+json")));

  a = Fallback("127.0.0.1:1", "GET", "/proxy.pac", "localhost", nullptr);
  EXPECT_EQ(a.body, "404 page not found\n");

  a = Fallback("192.168.1.9:1", "GET", "/proxy.pac", "localhost", &pac);
  EXPECT_EQ(a.body, R"({"code":"loopback_only","detail":"the agent only serves this device","status":403,)"
                    R"("title":"Forbidden","type":"about:blank"})"
                    "\n");
}

}  // namespace
}  // namespace ambertide::supervisor
