#include "proxy/gate.h"

#include <gtest/gtest.h>

#include "net/io.h"
#include "pac/pac.h"
#include "proxy/server.h"

namespace ambertide::proxy {
namespace {

using namespace std::chrono_literals;

struct Answer {
  int status;
  std::string body;
  std::string agent_header;
};

Answer Serve(net::Handler& h, std::string method, std::string target, std::string host = "127.0.0.1:3129",
             std::string peer = "127.0.0.1:50000") {
  net::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.host = std::move(host);
  r.remote_addr = std::move(peer);
  net::ResponseRecorder w;
  net::ServeSync(h, w, r);
  return {w.status(), w.body(), std::string(w.headers().Get("X-Ambertide-Agent"))};
}

std::shared_ptr<Gate> MakeGate(std::vector<std::string>* refused, SystemTime* clock) {
  auto g = std::make_shared<Gate>("127.0.0.1:3129",
                                  std::vector<std::string>{"chat.example", "*.ai.example", "Platform.Example.",
                                                           "bad pattern", "chat.example"},
                                  std::vector<std::string>{"platform.example", "idp.ai.example", ""}, Logger());
  g->OnRefuse = [refused](const std::string& host) { refused->push_back(host); };
  g->Now = [clock] { return *clock; };
  return g;
}

TEST(Gate, RefusesBlockedHostsAndRecordsOnceAMinute) {
  std::vector<std::string> refused;
  SystemTime clock = *ParseRFC3339("2026-12-15T10:00:00Z");
  auto g = MakeGate(&refused, &clock);
  EXPECT_EQ(g->hosts(), (std::vector<std::string>{"*.ai.example", "chat.example"}));
  for (int i = 0; i < 10; ++i) {
    Answer a = Serve(*g, "CONNECT", "Chat.Example:443");
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.agent_header, "sign_in_required");
    EXPECT_NE(a.body.find(R"("code":"sign_in_required")"), std::string::npos);
  }
  EXPECT_EQ(refused, (std::vector<std::string>{"chat.example"}));
  clock += 61s;
  Serve(*g, "CONNECT", "chat.example:443");
  EXPECT_EQ(refused.size(), 2u);
}

TEST(Gate, KeepsPlatformAndIssuerAndOtherHostsUnsteered) {
  std::vector<std::string> refused;
  SystemTime clock{};
  auto g = MakeGate(&refused, &clock);
  for (const char* target : {"platform.example:443", "idp.ai.example:443", "other.example:443", "chat.example"}) {
    Answer a = Serve(*g, "CONNECT", target);
    EXPECT_EQ(a.status, 403) << target;
    EXPECT_NE(a.body.find("destination_not_steered"), std::string::npos) << target;
    EXPECT_EQ(a.agent_header, "") << target;
  }
  EXPECT_TRUE(refused.empty());
  EXPECT_EQ(Serve(*g, "CONNECT", "x.ai.example:443", "", "10.0.0.2:4000").body.find("loopback_only") !=
                std::string::npos,
            true);
}

TEST(Gate, PacHealthAndPlainHttp) {
  std::vector<std::string> refused;
  SystemTime clock{};
  auto g = MakeGate(&refused, &clock);
  std::string pac = Serve(*g, "GET", "/proxy.pac").body;
  EXPECT_EQ(pac, g->PAC());
  // Only the keep-direct names that the blocked hosts match are listed as direct.
  EXPECT_NE(pac.find("idp.ai.example"), std::string::npos);
  EXPECT_EQ(pac.find("platform.example"), std::string::npos);
  Answer health = Serve(*g, "GET", "/healthz");
  EXPECT_EQ(health.body, "{\"status\":\"setup_required\",\"blocked_until_setup\":true}\n");
  EXPECT_EQ(Serve(*g, "GET", "/other").status, 404);
  EXPECT_EQ(Serve(*g, "GET", "/healthz", "evil.example").status, 403);
  Answer page = Serve(*g, "GET", "http://chat.example/x");
  EXPECT_EQ(page.status, 403);
  EXPECT_EQ(page.agent_header, "sign_in_required");
  EXPECT_NE(page.body.find("<title>Sign in to Ambertide</title>"), std::string::npos);
  EXPECT_EQ(refused, (std::vector<std::string>{"chat.example"}));
}

TEST(Gate, KeepDirectHostsOfTheManagedSettings) {
  managed::Settings s;
  s.Server = "https://platform.example:8443/x";
  s.AuthIssuer = "not a url";
  EXPECT_EQ(gateKeepDirect(s), (std::vector<std::string>{"platform.example"}));
}

TEST(SignInGate, GatesOnlyWhileRequiredAndFollowsTheConfiguration) {
  config::Config cfg;
  cfg.ForwardProxy = "http://127.0.0.1:9";
  cfg.Key = "at_k";
  cfg.Hosts = {"chat.example"};
  ASSERT_TRUE(cfg.Validate());
  auto proxy = Server::New(cfg, Logger(), "test");
  bool required = true;
  std::vector<std::string> refused;
  SignInGate gate(proxy, [&required] { return required; }, "127.0.0.1:3129", {}, [&refused](const std::string& h) {
    refused.push_back(h);
  }, Logger());
  EXPECT_EQ(Serve(gate, "CONNECT", "chat.example:443").agent_header, "sign_in_required");
  // The agent's own health document still comes from the proxy.
  EXPECT_EQ(Serve(gate, "GET", "/healthz").body.find("setup_required"), std::string::npos);
  auto first = gate.current();
  cfg.Hosts = {"chat.example", "more.example"};
  ASSERT_TRUE(cfg.Validate());
  proxy->SetConfig(std::make_shared<const config::Config>(cfg));
  EXPECT_NE(gate.current(), first);
  EXPECT_EQ(Serve(gate, "CONNECT", "more.example:443").agent_header, "sign_in_required");
  EXPECT_EQ(refused, (std::vector<std::string>{"chat.example", "more.example"}));
  required = false;
  EXPECT_EQ(Serve(gate, "GET", "/proxy.pac").body, pac::Render(cfg));
}

}  // namespace
}  // namespace ambertide::proxy
