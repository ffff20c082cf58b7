// The agent's steering proxy as a process in front of the devcloud forward proxy: steered tunnels through
// every kind of chain, what the tunnel carries and logs, every refusal with its problem document, the PAC
// and health pages, developer-tools pass-through, and the forward proxy's refusals relayed to the client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/json_read.h"
#include "harness/agent.h"
#include "harness/echo_server.h"
#include "platform/cert_store.h"

namespace ambertide::harness {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

bool HaveCurl() {
  auto r = RunCommand({"curl", "--version"}, 10s);
  return r && r->exit_code == 0;
}

std::string Str(const boost::json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : "<not a string>";
}

std::vector<std::string> Keys(const boost::json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

// ---------------------------------------------------------------------------------------------------------
// Chains: the forward proxy in clear or over TLS, reached directly or through a corporate upstream proxy.

struct ChainCase {
  std::string name;
  bool tls_proxy;
  bool upstream;
};
void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class AgentChainTest : public AgentTest, public ::testing::WithParamInterface<ChainCase> {
 protected:
  DevCloudOptions CloudOptions() const override {
    DevCloudOptions o;
    o.tls_proxy = GetParam().tls_proxy;
    return o;
  }
};

TEST_P(AgentChainTest, CurlReachesTheOriginThroughTheChain) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  if (GetParam().upstream && !Tinyproxy::Installed()) GTEST_SKIP() << "tinyproxy is not installed";
  ASSERT_TRUE(cloud_->MapToOrigin(kAiHost));

  std::unique_ptr<Tinyproxy> upstream;
  boost::json::object cfg = BaseConfig();
  if (GetParam().upstream) {
    // Credentials in the upstream URL are the upstream proxy's own; tinyproxy refuses a CONNECT without them.
    auto tp = Tinyproxy::Start(dir_ / "tinyproxy", "alice", "s3cret");
    ASSERT_TRUE(tp) << tp.error().text();
    upstream = std::move(*tp);
    cfg["upstream_proxy"] = "http://alice:s3cret@127.0.0.1:" + std::to_string(upstream->port());
  }
  if (GetParam().tls_proxy) {
    // The forward proxy's CA is trusted the way an administrator trusts a root: in the machine's store.
    auto added = platform::OpenDirCertStore(dir_ / "agent-machine")->AddFile(cloud_->ca_pem());
    ASSERT_TRUE(added) << added.error().text();
  }
  Agent* agent = StartAgent(cfg);
  ASSERT_NE(agent, nullptr);
  if (GetParam().upstream) {
    EXPECT_TRUE(agent->process().WaitForLog(
        "upstream_proxy",
        {{"level", "INFO"}, {"host", boost::json::string("127.0.0.1:" + std::to_string(upstream->port()))}},
        5s));
  }

  for (std::string path : {"/v1/models", "/v1/chat/completions"}) {  // the second may resume the TLS session
    auto r = RunCommand({"curl", "-sS", "--max-time", "20", "--proxy", "http://" + agent->listen(),
                         "--cacert", cloud_->ca_pem().string(), "https://" + std::string(kAiHost) + path});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exit_code, 0) << r->err;
    EXPECT_EQ(r->out, "origin " + std::string(kAiHost) + " GET " + path + "\n");
  }

  auto stats = cloud_->Stats();
  ASSERT_TRUE(stats) << stats.error().text();
  const auto& proxy = stats->at("proxy").as_object();
  EXPECT_EQ(Str(proxy.at("last_proxy_authorization")), BasicAuth(kTestKey));
  EXPECT_EQ(Str(proxy.at("last_user_agent")), "ambertide-agent/1.0.0");
  EXPECT_EQ(Str(proxy.at("last_target")), std::string(kAiHost) + ":443");
  EXPECT_EQ(proxy.at("tunnels_opened").as_int64(), 2);
  EXPECT_TRUE(agent->process().WaitForLog("tunnel_closed", {{"host", boost::json::string(kAiHost)}}, 5s));
  if (upstream) {
    EXPECT_THAT(upstream->log(),
                HasSubstr("CONNECT 127.0.0.1:" + std::to_string(cloud_->proxy_port()) + " HTTP/1.1"));
  }
}

INSTANTIATE_TEST_SUITE_P(Chains, AgentChainTest,
                         ::testing::Values(ChainCase{"PlainForwardProxy", false, false},
                                           ChainCase{"TlsForwardProxy", true, false},
                                           ChainCase{"PlainForwardProxyViaUpstream", false, true},
                                           ChainCase{"TlsForwardProxyViaUpstream", true, true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(AgentTest, UpstreamProxyWithoutPortIsIgnoredAndTheForwardProxyDialledDirectly) {
  ASSERT_TRUE(cloud_->MapToOrigin(kAiHost));
  boost::json::object cfg = BaseConfig();
  cfg["upstream_proxy"] = "http://127.0.0.1";
  Agent* agent = StartAgent(cfg);
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->process()
                .Logs("upstream_proxy", {{"level", "ERROR"}, {"error", "must be http://host:port"}})
                .size(),
            1u)
      << agent->process().Transcript();
  auto t = ConnectThrough(agent->port(), std::string(kAiHost) + ":443");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->response.status, 200);
}

class AgentTlsTrustTest : public AgentTest {
 protected:
  DevCloudOptions CloudOptions() const override {
    DevCloudOptions o;
    o.tls_proxy = true;
    return o;
  }
};

TEST_F(AgentTlsTrustTest, UntrustedForwardProxyCertificateIsUnreachable) {
  ASSERT_TRUE(cloud_->MapToOrigin(kAiHost));
  // The system roots do not know the devcloud CA, so the TLS handshake must fail.
  Agent* agent = StartAgent(BaseConfig());
  ASSERT_NE(agent, nullptr);
  auto t = ConnectThrough(agent->port(), std::string(kAiHost) + ":443");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->response.status, 502);
  EXPECT_EQ(t->response.body,
            ProblemBody("forward_proxy_unreachable",
                        "Ambertide is unreachable; AI traffic is blocked until it is back", 502));
  auto stats = cloud_->Stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->at("proxy").at("connects").as_int64(), 0);
}

// ---------------------------------------------------------------------------------------------------------
// One agent in front of a plain devcloud.

class AgentSteeringTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (AgentProgram().empty()) GTEST_SKIP() << "the agent is not part of this build";
    agent_ = StartAgent(BaseConfig());
    ASSERT_NE(agent_, nullptr);
  }

  Agent* agent_ = nullptr;
};

TEST_F(AgentSteeringTest, TunnelCarriesEarlyBytesBothWaysAndLogsItsEnd) {
  EchoServer echo;
  ASSERT_TRUE(cloud_->MapHost("echo.ai.example:443", "127.0.0.1:" + std::to_string(echo.port())));

  auto conn = Conn::Dial(agent_->port());
  ASSERT_TRUE(conn) << conn.error().text();
  // Upper case and a trailing dot are steered like the normalized name; the client's first bytes travel in
  // the same write as the CONNECT head.
  ASSERT_TRUE(conn->WriteAll(
      "CONNECT ECHO.AI.Example.:443 HTTP/1.1\r\nHost: ECHO.AI.Example.:443\r\n\r\nEARLY-BYTES"));
  auto head = conn->ReadUntil("\r\n\r\n");
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(*head, "HTTP/1.1 200 Connection Established\r\n\r\n");
  auto early = conn->ReadExactly(11);
  ASSERT_TRUE(early) << early.error().text();
  EXPECT_EQ(*early, "EARLY-BYTES");
  ASSERT_TRUE(conn->WriteAll("more"));
  auto more = conn->ReadExactly(4);
  ASSERT_TRUE(more) << more.error().text();
  EXPECT_EQ(*more, "more");
  conn->ShutdownWrite();
  auto rest = conn->ReadToEnd();
  ASSERT_TRUE(rest) << rest.error().text();
  EXPECT_EQ(*rest, "");

  auto line = agent_->process().WaitForLog(
      "tunnel_closed", {{"level", "INFO"}, {"host", "echo.ai.example"}, {"bytes_out", 15}, {"bytes_in", 15}},
      5s);
  ASSERT_TRUE(line) << agent_->process().Transcript();
  EXPECT_EQ(Keys(*line),
            (std::vector<std::string>{"time", "level", "msg", "host", "bytes_out", "bytes_in", "ms"}));
  ASSERT_TRUE(line->at("ms").is_int64());
  EXPECT_GE(line->at("ms").as_int64(), 0);
  auto stats = cloud_->Stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(Str(stats->at("proxy").at("last_target")), "echo.ai.example:443");
}

TEST_F(AgentSteeringTest, BytesTheForwardProxySendsBehindItsAnswerReachTheClient) {
  ASSERT_TRUE(cloud_->MapToOrigin(kAiHost));
  ASSERT_TRUE(cloud_->Fault(R"({"early_data":"FROM-THE-PROXY"})"));
  auto t = ConnectThrough(agent_->port(), std::string(kAiHost) + ":443");
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_EQ(t->response.status, 200);
  auto early = t->conn.ReadExactly(14);
  ASSERT_TRUE(early) << early.error().text();
  EXPECT_EQ(*early, "FROM-THE-PROXY");
}

TEST_F(AgentSteeringTest, RefusalsCarryTheirProblemDocument) {
  const std::string port = std::to_string(agent_->port());
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string code;
    std::string detail;
    LogAttrs log;  // the "refused" line it logs, if any
  };
  const std::vector<Case> cases = {
      {"Host of the LAN", "GET /proxy.pac HTTP/1.1\r\nHost: 192.0.2.7:" + port + "\r\n\r\n", 403,
       "loopback_only", "unexpected Host"},
      {"Host of another name", "GET /healthz HTTP/1.1\r\nHost: agent.example\r\n\r\n", 403, "loopback_only",
       "unexpected Host"},
      {"plain HTTP proxy request",
       "GET http://API.OpenAI.com:8080/v1/models HTTP/1.1\r\nHost: api.openai.com\r\n\r\n",
       403,
       "plain_http_refused",
       "only HTTPS (CONNECT) to AI hosts is proxied",
       {{"reason", "plain_http"}, {"host", "api.openai.com"}}},
      {"CONNECT without port", "CONNECT api.openai.com HTTP/1.1\r\nHost: api.openai.com\r\n\r\n", 400,
       "bad_connect_target", "CONNECT needs host:port"},
      {"CONNECT with a port name", "CONNECT api.openai.com:https HTTP/1.1\r\nHost: api.openai.com\r\n\r\n",
       400, "bad_connect_target", "CONNECT needs host:port"},
      {"CONNECT to another host",
       "CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n",
       403,
       "destination_not_steered",
       "the agent only proxies AI hosts",
       {{"reason", "not_steered"}, {"host", "example.org"}, {"port", 443}}},
      {"CONNECT to a steered host on port 80",
       "CONNECT api.openai.com:80 HTTP/1.1\r\nHost: api.openai.com:80\r\n\r\n",
       403,
       "destination_not_steered",
       "the agent only proxies AI hosts",
       {{"reason", "not_steered"}, {"host", "api.openai.com"}, {"port", 80}}},
      {"CONNECT to the wildcard's own domain",
       "CONNECT ai.example:443 HTTP/1.1\r\nHost: ai.example:443\r\n\r\n",
       403,
       "destination_not_steered",
       "the agent only proxies AI hosts",
       {{"reason", "not_steered"}, {"host", "ai.example"}, {"port", 443}}},
  };
  for (const auto& c : cases) {
    auto r = RawRequest(agent_->port(), c.request);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->Header("Content-Type"), "application/problem+json") << c.name;
    EXPECT_EQ(r->body, ProblemBody(c.code, c.detail, c.status)) << c.name;
    if (c.request.starts_with("CONNECT")) {
      EXPECT_EQ(r->Header("Connection"), "close") << c.name;
    }
    if (!c.log.empty()) {
      LogAttrs want = c.log;
      want.insert(want.begin(), std::pair<std::string, boost::json::value>("level", "INFO"));
      EXPECT_TRUE(agent_->process().WaitForLog("refused", want, 5s)) << c.name;
    }
  }
  auto stats = cloud_->Stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->at("proxy").at("connects").as_int64(), 0) << "a refused request reached the forward proxy";
}

TEST_F(AgentSteeringTest, PacHealthAndUnknownPages) {
  const std::string port = std::to_string(agent_->port());
  auto printed = RunAgentRaw({"-config", agent_->config_path().string(), "-print-pac"},
                             AgentEnv(agent_->run().machine_root), dir_.path());
  ASSERT_TRUE(printed) << printed.error().text();
  ASSERT_EQ(printed->exit_code, 0) << printed->err;

  for (const std::string& host :
       std::vector<std::string>{"localhost:" + port, "127.0.0.1:" + port, "LOCALHOST", "[::1]:" + port}) {
    auto pac = RawRequest(agent_->port(), "GET /proxy.pac HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    ASSERT_TRUE(pac) << pac.error().text();
    EXPECT_EQ(pac->status, 200) << host;
    EXPECT_EQ(pac->Header("Content-Type"), "application/x-ns-proxy-autoconfig") << host;
    EXPECT_EQ(pac->Header("Cache-Control"), "no-store") << host;
    EXPECT_EQ(pac->body, printed->out) << host;
  }
  EXPECT_THAT(printed->out, HasSubstr("\"PROXY 127.0.0.1:" + port + "\""));

  // HEAD: the PAC's headers without its body.
  auto conn = Conn::Dial(agent_->port());
  ASSERT_TRUE(conn) << conn.error().text();
  ASSERT_TRUE(conn->WriteAll("HEAD /proxy.pac HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  auto head = conn->ReadUntil("\r\n\r\n");
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_THAT(*head, ::testing::StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(*head, HasSubstr("Content-Type: application/x-ns-proxy-autoconfig\r\n"));
  auto after = conn->ReadToEnd();
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(*after, "");

  auto health = HttpCall(agent_->port(), "GET", "/healthz");
  ASSERT_TRUE(health) << health.error().text();
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->Header("Content-Type"), "application/json");
  EXPECT_EQ(health->body, R"({"ca_trusted":null,"fail_mode":"closed","forward_proxy":"127.0.0.1:)" +
                              std::to_string(cloud_->proxy_port()) +
                              R"(","status":"ok","steered_hosts":3,"system_proxy":"off","version":"1.0.0"})"
                              "\n");

  struct NotFound {
    std::string method;
    std::string target;
  };
  for (const auto& c : std::vector<NotFound>{
           {"POST", "/proxy.pac"}, {"POST", "/healthz"}, {"GET", "/"}, {"GET", "/proxy.pac/x"}}) {
    auto r = HttpCall(agent_->port(), c.method, c.target);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 404) << c.method << " " << c.target;
    EXPECT_EQ(r->body, "404 page not found\n") << c.method << " " << c.target;
  }
}

TEST_F(AgentSteeringTest, PeerThatIsNotLoopbackIsRefused) {
  auto local = NonLoopbackAddress();
  if (!local) GTEST_SKIP() << "this machine has no address besides loopback";
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  ASSERT_TRUE(cloud_->MapToOrigin(kAiHost));
  fs::path body = dir_ / "body";
  // The agent listens on loopback only; a socket bound to the machine's LAN address still reaches it, and
  // its peer address is that LAN address.
  auto r = RunCommand({"curl", "-sS", "--max-time", "10", "--interface", *local, "-o", body.string(), "-w",
                       "%{http_code} %{content_type}", "http://" + agent_->listen() + "/healthz"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "403 application/problem+json\n") << r->err;
  std::ifstream in(body, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, ProblemBody("loopback_only", "the agent only serves this device", 403));

  r = RunCommand({"curl", "-s", "--max-time", "10", "--interface", *local, "-o", "/dev/null", "-w",
                  "%{http_connect}", "--proxy", "http://" + agent_->listen(),
                  "https://" + std::string(kAiHost) + "/"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "403\n") << "a steered CONNECT from the LAN";
  auto stats = cloud_->Stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->at("proxy").at("connects").as_int64(), 0);
}

TEST_F(AgentSteeringTest, ForwardProxyRefusalsAreRelayed) {
  // What the forward proxy itself answers to an unknown key.
  auto direct = ConnectThrough(cloud_->proxy_port(), std::string(kAiHost) + ":443",
                               {{"Proxy-Authorization", BasicAuth("at_nobody")}});
  ASSERT_TRUE(direct) << direct.error().text();
  ASSERT_EQ(direct->response.status, 407);
  const std::string key_body = direct->response.body;
  const std::string key_type = direct->response.Header("Content-Type");
  ASSERT_FALSE(key_body.empty());

  struct Case {
    std::string name;
    std::function<Status()> arrange;
    std::string target;
    int want_status;
    int proxy_status;
    std::string body;
    std::string content_type;
    std::string agent_header;  // X-Ambertide-Agent
    std::string retry_after;
  };
  const std::vector<Case> cases = {
      {"rejected key", [&] { return cloud_->RemoveKeys({std::string(kTestKey)}); },
       std::string(kAiHost) + ":443", 403, 407, key_body, key_type, "device_key_rejected", ""},
      {"blocked app",
       [&] {
         if (auto st = cloud_->AddKeys({std::string(kTestKey)}); !st) return st;
         return cloud_->BlockApp("blocked.ai.example",
                                 {"Example Chat", "example_chat", "Use the company assistant"});
       },
       "blocked.ai.example:443", 403, 403,
       R"({"code":"ai_app_blocked","app":"Example Chat","app_key":"example_chat",)"
       R"("alternative":"Use the company assistant"})",
       "application/json", "", ""},
      {"slow down",
       [&] {
         return cloud_->Fault(
             R"({"refuse":{"status":429,"retry_after":"7","content_type":"application/json",)"
             R"("body":"{\"code\":\"slow_down\"}"}})");
       },
       std::string(kAiHost) + ":443", 429, 429, R"({"code":"slow_down"})", "application/json", "", "7"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.arrange()) << c.name;
    auto t = ConnectThrough(agent_->port(), c.target);
    ASSERT_TRUE(t) << c.name << ": " << t.error().text();
    EXPECT_EQ(t->response.status, c.want_status) << c.name;
    EXPECT_EQ(t->response.body, c.body) << c.name;
    EXPECT_EQ(t->response.Header("Content-Type"), c.content_type) << c.name;
    EXPECT_EQ(t->response.Header("X-Ambertide-Agent"), c.agent_header) << c.name;
    EXPECT_EQ(t->response.Header("Retry-After"), c.retry_after) << c.name;
    std::string host = c.target.substr(0, c.target.rfind(':'));
    EXPECT_TRUE(agent_->process().WaitForLog(
        "forward_proxy_refused",
        {{"level", "INFO"}, {"host", boost::json::string(host)}, {"status", c.proxy_status}}, 5s))
        << c.name;
  }
  EXPECT_TRUE(agent_->process().Logs("forward_proxy_breaker_open").empty()) << "a refusal is not an outage";
}

// ---------------------------------------------------------------------------------------------------------
// Developer-tools mode passes other destinations through directly.

TEST_F(AgentTest, DeveloperToolsPassOtherDestinationsThroughDirectly) {
  EchoServer echo;
  boost::json::object cfg = BaseConfig();
  cfg["developer_tools"] = true;
  Agent* agent = StartAgent(cfg);
  ASSERT_NE(agent, nullptr);

  // 127.0.0.1 is a steered name, but not on the echo server's port.
  auto t = ConnectThrough(agent->port(), "127.0.0.1:" + std::to_string(echo.port()));
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_EQ(t->response.status, 200);
  ASSERT_TRUE(t->conn.WriteAll("direct"));
  auto got = t->conn.ReadExactly(6);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "direct");
  t->conn.Close();
  EXPECT_EQ(echo.connections(), 1);

  uint16_t closed = FreePort();
  auto gone = ConnectThrough(agent->port(), "127.0.0.1:" + std::to_string(closed));
  ASSERT_TRUE(gone) << gone.error().text();
  EXPECT_EQ(gone->response.status, 502);
  EXPECT_EQ(gone->response.Header("Content-Type"), "application/problem+json");
  EXPECT_EQ(gone->response.body, ProblemBody("target_unreachable", "the destination is unreachable", 502));

  auto stats = cloud_->Stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->at("proxy").at("connects").as_int64(), 0) << "pass-through went to the forward proxy";
  EXPECT_TRUE(agent->process().Logs("refused").empty());
  EXPECT_TRUE(agent->process().Logs("tunnel_closed").empty()) << "pass-through tunnels are not logged";
}

}  // namespace
}  // namespace ambertide::harness
