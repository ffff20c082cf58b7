// The steering proxy against clients that send what no browser would: heads too large in every way, a header
// line that never ends, a 10,000-line header block, half requests, early closes, NULs, absurd ports, HTTP/2
// prefaces, random bytes, pipelined requests. Each gets its answer (a problem document) or a clean close, and
// afterwards the same agent still opens a steered tunnel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "harness/agent.h"

namespace ambertide::harness {
namespace {

std::string Fields(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "X-Field-" + std::to_string(i) + ": v\r\n";
  return out;
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

class AgentHostileInputTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (AgentProgram().empty()) GTEST_SKIP() << "the agent is not part of this build";
    ASSERT_TRUE(cloud_->MapToOrigin(kAiHost));
    agent_ = StartAgent(BaseConfig());
    ASSERT_NE(agent_, nullptr);
  }

  // Opens a steered tunnel and checks that it carries bytes: the agent still serves.
  void ExpectSteeredTunnel() {
    auto t = ConnectThrough(agent_->port(), std::string(kAiHost) + ":443");
    ASSERT_TRUE(t) << t.error().text() << agent_->process().Transcript();
    EXPECT_EQ(t->response.status, 200) << t->response.body;
  }

  Agent* agent_ = nullptr;
};

struct Refused {
  std::string name;
  std::string request;
  int status;
  std::string code;
  std::string detail;
};

TEST_F(AgentHostileInputTest, HostileRequestsGetTheirProblemDocumentAndTheAgentKeepsServing) {
  const std::string steered = std::string(kAiHost) + ":443";
  const Refused cases[] = {
      {"header value of 65535 bytes",
       "GET /healthz HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(65535, 'a') + "\r\n\r\n", 431,
       "request_header_too_large", "the request head is larger than 65536 bytes"},
      {"header name of 65536 bytes",
       "CONNECT " + steered + " HTTP/1.1\r\n" + std::string(65536, 'n') + ": v\r\n\r\n", 431,
       "request_header_too_large", "the request head is larger than 65536 bytes"},
      {"header value over the field limit",
       "CONNECT " + steered + " HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431,
       "request_header_too_large", "a header field value is longer than 16384 bytes"},
      {"10,000-line header block",
       "CONNECT " + steered + " HTTP/1.1\r\nHost: " + steered + "\r\n" + Fields(10000) + "\r\n", 431,
       "request_header_too_large", ""},
      {"101 small fields", "CONNECT " + steered + " HTTP/1.1\r\n" + Fields(101) + "\r\n", 431,
       "request_header_too_large", "the request has more than 100 header fields"},
      {"header line that never ends", "GET /healthz HTTP/1.1\r\nX-Endless: " + std::string(300000, 'x'), 431,
       "request_header_too_large", "the request head is larger than 65536 bytes"},
      {"target of 9000 bytes", "GET /" + std::string(9000, 'p') + " HTTP/1.1\r\nHost: localhost\r\n\r\n", 414,
       "request_target_too_long", "the request target is longer than 8192 bytes"},
      {"NUL in a header value", std::string("GET /healthz HTTP/1.1\r\nHost: local\0host\r\n\r\n", 43), 400,
       "bad_request", "the request is not well-formed HTTP/1.1"},
      {"NUL in the target", std::string("CONNECT api.openai.com\0:443 HTTP/1.1\r\n\r\n", 40), 400,
       "bad_request", "the request is not well-formed HTTP/1.1"},
      {"bare line feeds", "GET /healthz HTTP/1.1\nHost: localhost\n\n", 400, "bad_request",
       "the request is not well-formed HTTP/1.1"},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505, "http_version_not_supported",
       "only HTTP/1.0 and HTTP/1.1 are served"},
      {"random bytes", RandomBytes(4096, 7) + "\r\n\r\n", 400, "bad_request",
       "the request is not well-formed HTTP/1.1"},
      {"body too large", "POST /healthz HTTP/1.1\r\nHost: localhost\r\nContent-Length: 99999999\r\n\r\n", 413,
       "request_body_too_large", "the request body is larger than 1048576 bytes"},
      {"port beyond 65535", "CONNECT api.openai.com:99999999999999999999 HTTP/1.1\r\n\r\n", 400,
       "bad_connect_target", "CONNECT needs host:port"},
      {"port 70000", "CONNECT api.openai.com:70000 HTTP/1.1\r\n\r\n", 400, "bad_connect_target",
       "CONNECT needs host:port"},
      {"port 0", "CONNECT api.openai.com:0 HTTP/1.1\r\n\r\n", 400, "bad_connect_target",
       "CONNECT needs host:port"},
      {"negative port", "CONNECT api.openai.com:-443 HTTP/1.1\r\n\r\n", 400, "bad_connect_target",
       "CONNECT needs host:port"},
      {"empty host", "CONNECT :443 HTTP/1.1\r\n\r\n", 400, "bad_connect_target", "CONNECT needs host:port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Conn::Dial(agent_->port());
    ASSERT_TRUE(conn) << conn.error().text();
    // The agent may answer and stop reading before a large request is all written.
    (void)conn->WriteAll(c.request);
    auto r = ReadResponse(*conn, true, 10s);
    ASSERT_TRUE(r) << r.error().text() << agent_->process().Transcript();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->Header("Content-Type"), "application/problem+json");
    if (c.detail.empty()) {
      EXPECT_THAT(r->body, ::testing::HasSubstr("\"code\":\"" + c.code + "\""));
    } else {
      EXPECT_EQ(r->body, ProblemBody(c.code, c.detail, c.status));
    }
  }
  ExpectSteeredTunnel();
}

TEST_F(AgentHostileInputTest, HalfRequestsAndEarlyClosesEndCleanly) {
  const std::string halves[] = {
      "CONNECT api.openai.com:443 HTTP/1.1\r\nHost: api.op",
      "GET /healthz HTTP/1.1\r\n",
      "POST /healthz HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\nonly a part",
      "POST /healthz HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
      "G",
  };
  for (const auto& half : halves) {
    SCOPED_TRACE(half);
    auto conn = Conn::Dial(agent_->port());
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE(conn->WriteAll(half));
    conn->ShutdownWrite();
    auto rest = conn->ReadToEnd(10s);
    ASSERT_TRUE(rest) << rest.error().text();
    EXPECT_EQ(*rest, "");  // closed without an answer
  }
  // Clients that go away without a word, in the middle of a head or right after a CONNECT.
  for (const std::string& gone : {std::string("CONNECT api.openai.com:443 HTTP/1.1\r\nHo"),
                                  "CONNECT " + std::string(kAiHost) + ":443 HTTP/1.1\r\n\r\n",
                                  std::string("GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n")}) {
    auto conn = Conn::Dial(agent_->port());
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE(conn->WriteAll(gone));
    conn->Close();
  }
  ExpectSteeredTunnel();
}

TEST_F(AgentHostileInputTest, PipelinedRequestsAreAnsweredInOrder) {
  auto conn = Conn::Dial(agent_->port());
  ASSERT_TRUE(conn) << conn.error().text();
  ASSERT_TRUE(conn->WriteAll(
      "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n"
      "GET /nothing-here HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "CONNECT " +
      std::string(kAiHost) + ":443 HTTP/1.1\r\nHost: " + std::string(kAiHost) + ":443\r\n\r\n"));
  auto health = ReadResponse(*conn);
  ASSERT_TRUE(health) << health.error().text();
  EXPECT_EQ(health->status, 200);
  EXPECT_THAT(health->body, ::testing::HasSubstr("\"status\":\"ok\""));
  auto missing = ReadResponse(*conn);
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_EQ(missing->status, 404);
  auto tunnel = ReadResponse(*conn, false);
  ASSERT_TRUE(tunnel) << tunnel.error().text();
  EXPECT_EQ(tunnel->status, 200);
  conn->Close();
  ExpectSteeredTunnel();
}

TEST_F(AgentHostileInputTest, ManyHostileConnectionsAtOnceLeaveTheAgentServing) {
  std::vector<Conn> open;
  for (int i = 0; i < 50; ++i) {
    auto conn = Conn::Dial(agent_->port());
    ASSERT_TRUE(conn) << conn.error().text();
    // Alternately: a head that stops in the middle (kept open), and random bytes.
    std::string bytes = i % 2 == 0 ? "CONNECT api.openai.com:443 HTTP/1.1\r\nX: " + std::string(1000, 'x')
                                   : RandomBytes(2000, static_cast<uint32_t>(i)) + "\r\n\r\n";
    (void)conn->WriteAll(bytes);
    open.push_back(std::move(*conn));
  }
  ExpectSteeredTunnel();
  auto health = HttpCall(agent_->port(), "GET", "/healthz", "", {{"Host", "localhost"}});
  ASSERT_TRUE(health) << health.error().text();
  EXPECT_EQ(health->status, 200);
}

}  // namespace
}  // namespace ambertide::harness
