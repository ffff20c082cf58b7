#include "proxy/decide.h"

#include <gtest/gtest.h>

namespace ambertide::proxy {
namespace {

config::Config TestConfig(bool developer_tools = false) {
  config::Config c;
  c.ForwardProxy = "http://127.0.0.1:9";
  c.Key = "at_test-key";
  c.Hosts = {"api.example.com", "*.ai.example"};
  c.DeveloperTools = developer_tools;
  auto ok = c.Validate();
  EXPECT_TRUE(ok) << ok.error().text();
  return c;
}

TEST(RouteRequest, FollowsTheFixedOrder) {
  struct Case {
    std::string peer;
    std::string method;
    std::string target;
    std::string host;
    Route route;
    std::string_view detail = {};  // for refusals
    std::string plain_host = {};
  };
  const Case cases[] = {
      {"10.0.0.5:5000", "CONNECT", "api.example.com:443", "api.example.com:443", Route::kRefuse,
       "the agent only serves this device"},
      {"garbage", "GET", "/proxy.pac", "localhost", Route::kRefuse, "the agent only serves this device"},
      {"[::1]:5000", "CONNECT", "api.example.com:443", "", Route::kConnect},
      {"127.0.0.9:5000", "CONNECT", "whatever", "192.168.1.2", Route::kConnect},
      {"127.0.0.1:5000",
       "GET",
       "http://API.Example.COM.:80/v1",
       "api.example.com",
       Route::kPlainHttp,
       {},
       "api.example.com"},
      {"127.0.0.1:5000", "GET", "/proxy.pac", "localhost:3129", Route::kPac},
      {"127.0.0.1:5000", "HEAD", "/proxy.pac", "LOCALHOST", Route::kPac},
      {"127.0.0.1:5000", "GET", "/proxy.pac?x=1", "[::1]:3129", Route::kPac},
      {"127.0.0.1:5000", "GET", "/proxy.pac", "127.0.0.2", Route::kPac},
      {"127.0.0.1:5000", "GET", "/proxy.pac", "::1", Route::kPac},
      {"127.0.0.1:5000", "GET", "/proxy.pac", "192.168.1.5:3129", Route::kRefuse, "unexpected Host"},
      {"127.0.0.1:5000", "GET", "/proxy.pac", "", Route::kRefuse, "unexpected Host"},
      {"127.0.0.1:5000", "GET", "/proxy.pac", "localhost.evil.example", Route::kRefuse, "unexpected Host"},
      {"127.0.0.1:5000", "POST", "/proxy.pac", "localhost", Route::kNotFound},
      {"127.0.0.1:5000", "GET", "/healthz", "127.0.0.1:3129", Route::kHealthz},
      {"127.0.0.1:5000", "HEAD", "/healthz", "127.0.0.1:3129", Route::kNotFound},
      {"127.0.0.1:5000", "GET", "/", "localhost", Route::kNotFound},
  };
  for (const auto& c : cases) {
    RouteDecision d = RouteRequest(c.peer, c.method, c.target, c.host);
    EXPECT_EQ(d.route, c.route) << c.method << " " << c.target << " from " << c.peer << " Host " << c.host;
    if (c.route == Route::kRefuse) {
      EXPECT_EQ(d.refusal.status, 403);
      EXPECT_EQ(d.refusal.code, "loopback_only");
      EXPECT_EQ(d.refusal.detail, c.detail);
    }
    if (c.route == Route::kPlainHttp) {
      EXPECT_EQ(d.host, c.plain_host);
    }
  }
}

TEST(DecideConnect, SteersNormalizedHostsOnConfiguredPorts) {
  struct Case {
    std::string target;
    bool developer_tools;
    ConnectDecision::Kind kind;
    std::string host;
    std::string dial;
  };
  const Case cases[] = {
      {"api.example.com:443", false, ConnectDecision::kSteered, "api.example.com", "api.example.com:443"},
      {"API.Example.COM.:443", false, ConnectDecision::kSteered, "api.example.com", "api.example.com:443"},
      {"chat.ai.example:443", false, ConnectDecision::kSteered, "chat.ai.example", "chat.ai.example:443"},
      {"api.example.com:+443", false, ConnectDecision::kSteered, "api.example.com", "api.example.com:443"},
      {"ai.example:443", false, ConnectDecision::kNotSteered, "ai.example", "ai.example:443"},
      {"api.example.com:80", false, ConnectDecision::kNotSteered, "api.example.com", "api.example.com:80"},
      {"api.example.com:80", true, ConnectDecision::kPassThrough, "api.example.com", "api.example.com:80"},
      {"[::1]:8080", true, ConnectDecision::kPassThrough, "::1", "[::1]:8080"},
      {"api.example.com", false, ConnectDecision::kBadTarget, "", ""},
      {"api.example.com:https", true, ConnectDecision::kBadTarget, "", ""},
      {"api.example.com:", false, ConnectDecision::kBadTarget, "", ""},
      // Ports outside 1-65535 and empty hosts name nothing that can be dialled.
      {"api.example.com:0", true, ConnectDecision::kBadTarget, "", ""},
      {"api.example.com:-443", true, ConnectDecision::kBadTarget, "", ""},
      {"api.example.com:65536", true, ConnectDecision::kBadTarget, "", ""},
      {"api.example.com:70000", true, ConnectDecision::kBadTarget, "", ""},
      {"api.example.com:99999999999999999999999", true, ConnectDecision::kBadTarget, "", ""},
      {"api.example.com:65535", true, ConnectDecision::kPassThrough, "api.example.com",
       "api.example.com:65535"},
      {":443", true, ConnectDecision::kBadTarget, "", ""},
      {".:443", true, ConnectDecision::kBadTarget, "", ""},
  };
  for (const auto& c : cases) {
    ConnectDecision d = DecideConnect(TestConfig(c.developer_tools), c.target);
    EXPECT_EQ(d.kind, c.kind) << c.target;
    if (c.kind == ConnectDecision::kBadTarget) continue;
    EXPECT_EQ(d.host, c.host) << c.target;
    EXPECT_EQ(d.target, c.dial) << c.target;
  }
}

TEST(ProblemJSON, HasTheFixedKeysAndALineBreak) {
  EXPECT_EQ(ProblemJSON(403, "loopback_only", "the agent only serves this device"),
            "{\"code\":\"loopback_only\",\"detail\":\"the agent only serves this device\",\"status\":403,"
            "\"title\":\"Forbidden\",\"type\":\"about:blank\"}\n");
  EXPECT_EQ(ProblemJSON(500, "hijack_failed", ""),
            "{\"code\":\"hijack_failed\",\"detail\":\"\",\"status\":500,\"title\":\"Internal Server Error\","
            "\"type\":\"about:blank\"}\n");
  EXPECT_EQ(ProblemJSON(502, "x", "a<b"),
            "{\"code\":\"x\",\"detail\":\"a\\u003cb\",\"status\":502,\"title\":\"Bad Gateway\",\"type\":"
            "\"about:blank\"}\n");
}

TEST(HealthzJSON, SortsKeysAndLetsExtraFieldsOverride) {
  HealthFields extra;
  extra["system_proxy"] = "applied";
  extra["ca_trusted"] = nullptr;
  extra["version"] = "from-status";
  EXPECT_EQ(
      HealthzJSON(TestConfig(), "1.2.3", extra),
      "{\"ca_trusted\":null,\"fail_mode\":\"closed\",\"forward_proxy\":\"127.0.0.1:9\",\"status\":\"ok\","
      "\"steered_hosts\":2,\"system_proxy\":\"applied\",\"version\":\"from-status\"}\n");
  EXPECT_EQ(
      HealthzJSON(TestConfig(), "1.2.3", {}),
      "{\"fail_mode\":\"closed\",\"forward_proxy\":\"127.0.0.1:9\",\"status\":\"ok\",\"steered_hosts\":2,"
      "\"version\":\"1.2.3\"}\n");
}

TEST(ConnectRequest, SendsTheKeyAsBasicUserWithEmptyPassword) {
  EXPECT_EQ(ConnectRequest("api.example.com:443", "at_test-key", "1.2.3"),
            "CONNECT api.example.com:443 HTTP/1.1\r\nHost: api.example.com:443\r\n"
            "Proxy-Authorization: Basic YXRfdGVzdC1rZXk6\r\nUser-Agent: ambertide-agent/1.2.3\r\n\r\n");
}

TEST(UpstreamConnectRequest, AddsCredentialsOnlyFromUserInformation) {
  auto with = config::ParseUrl("http://us%40er:p%3Ass@proxy.corp:8080");
  ASSERT_TRUE(with);
  EXPECT_EQ(UpstreamConnectRequest("fp.example:443", *with),
            "CONNECT fp.example:443 HTTP/1.1\r\nHost: fp.example:443\r\n"
            "Proxy-Authorization: Basic dXNAZXI6cDpzcw==\r\n\r\n");
  auto without = config::ParseUrl("http://proxy.corp:8080");
  ASSERT_TRUE(without);
  EXPECT_EQ(UpstreamConnectRequest("[::1]:443", *without),
            "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n\r\n");
}

TEST(PlanRelay, TurnsARejectedKeyIntoAMarkedForbidden) {
  auto rejected = net::ParseResponseHead(
      "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Type: application/json\r\nRetry-After: 7\r\n"
      "Proxy-Authenticate: Basic\r\n\r\n");
  ASSERT_TRUE(rejected);
  RelayPlan p = PlanRelay(*rejected);
  EXPECT_EQ(p.status, 403);
  EXPECT_EQ(p.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(p.headers.Get("Retry-After"), "7");
  EXPECT_EQ(p.headers.Get("X-Ambertide-Agent"), "device_key_rejected");
  EXPECT_FALSE(p.headers.Has("Proxy-Authenticate"));

  auto limited = net::ParseResponseHead("HTTP/1.1 429 Too Many Requests\r\nRetry-After: 30\r\n\r\n");
  ASSERT_TRUE(limited);
  RelayPlan q = PlanRelay(*limited);
  EXPECT_EQ(q.status, 429);
  EXPECT_EQ(q.headers.entries().size(), 1u);
  EXPECT_EQ(q.headers.Get("Retry-After"), "30");
}

TEST(ParseAppBlocked, NamesTheAppOnlyForACleanNonEmptyName) {
  struct Case {
    int status;
    std::string body;
    bool blocked;
    std::string app = {};
    std::string key = {};
    std::string alternative = {};
  };
  const Case cases[] = {
      {403, R"({"code":"ai_app_blocked","app":"  Chat\tGPT \n","app_key":"chatgpt","alternative":"Copilot"})",
       true, "Chat GPT", "chatgpt", "Copilot"},
      {403, R"({"CODE":"ai_app_blocked","App":"Claude","other":[1,2]})", true, "Claude", "", ""},
      {403, "{\"code\":\"ai_app_blocked\",\"app\":\"\\u0001\\u0002\\u007f\"}", false},
      {403, R"({"code":"ai_app_blocked","app":"   "})", false},
      {403, R"({"code":"ai_app_blocked","app":5})", false},
      {403, R"({"code":"policy_block","app":"Claude"})", false},
      {407, R"({"code":"ai_app_blocked","app":"Claude"})", false},
      {403, "not json", false},
      {403, R"(["ai_app_blocked"])", false},
  };
  for (const auto& c : cases) {
    auto got = ParseAppBlocked(c.status, c.body);
    ASSERT_EQ(got.has_value(), c.blocked) << c.body;
    if (!got) continue;
    EXPECT_EQ(got->App, c.app);
    EXPECT_EQ(got->AppKey, c.key);
    EXPECT_EQ(got->Alternative, c.alternative);
  }
}

TEST(CleanField, FoldsSpaceAndInvisibleRunsAndCutsToOneHundredCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Chat \t\n GPT  ", "Chat GPT"},
      {"a\u200bb", "a b"},        // zero-width space: a format character
      {"x\u00a0\u2003y", "x y"},  // no-break and em spaces
      {"\x01\x02"
       "Copilot\x7f",
       "Copilot"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff"
       "byte",
       "bad\xef\xbf\xbd"
       "byte"},  // an invalid byte reads as U+FFFD
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanField(in), want) << in;

  std::string accents;
  for (int i = 0; i < 150; ++i) accents += "\xc3\xa9";
  std::string cut = CleanField(accents);
  EXPECT_EQ(cut.size(), 200u);  // 100 two-byte characters

  std::string spaced(99, 'a');
  spaced += " zz";
  EXPECT_EQ(CleanField(spaced), std::string(99, 'a'));
}

TEST(UpstreamProxy, PrefersTheManagedValueAndNeedsAnExplicitPort) {
  struct Case {
    std::string managed;
    std::string configured;
    bool ok;
    std::string host_port = {};
  };
  const Case cases[] = {
      {"", "", true, ""},
      {"http://proxy.corp:8080", "", true, "proxy.corp:8080"},
      {"", "http://cfg.corp:3128", true, "cfg.corp:3128"},
      {"http://managed.corp:8080", "http://cfg.corp:3128", true, "managed.corp:8080"},
      {"https://proxy.corp:443", "", true, "proxy.corp:443"},
      {"http://user:pw@proxy.corp:8080", "", true, "proxy.corp:8080"},
      {"http://proxy.corp", "", false},
      {"", "proxy.corp:8080", false},
      {"socks5://proxy.corp:1080", "", false},
      {"http://:8080", "", false},
  };
  for (const auto& c : cases) {
    auto got = upstreamProxy(c.managed, c.configured);
    ASSERT_EQ(got.has_value(), c.ok) << c.managed << " | " << c.configured;
    if (!got) {
      EXPECT_EQ(got.error().text(), "must be http://host:port");
      continue;
    }
    EXPECT_EQ(got->has_value(), !c.host_port.empty());
    if (*got) {
      EXPECT_EQ((*got)->HostPort(), c.host_port);
    }
  }
}

}  // namespace
}  // namespace ambertide::proxy
