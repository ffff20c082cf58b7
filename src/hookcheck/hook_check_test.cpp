#include "hookcheck/hook_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>

#include "base/json_read.h"
#include "localapi/backend.h"
#include "net/testing/fake_http_client.h"
#include "policy/test_support.h"
#include "securedir/test_dir.h"

namespace ambertide::hookcheck {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// A policy syncer holding a verified policy with this coding-assistant hooks setting.
std::shared_ptr<policy::Syncer> SyncerWith(const TestDir& dir, bj::value hooks) {
  policy::TestSigner signer;
  config::Config base;
  base.ForwardProxy = "http://fp.example:3128";
  base.Key = "at_dev";
  base.Server = "https://p.example";
  base.DeviceID = "dev-1";
  base.PolicyPublicKey = signer.PublicBase64();
  EXPECT_TRUE(base.Validate());
  auto http = std::make_shared<net::testing::FakeHttpClient>();
  bj::object doc = policy::MinimalDocument(1);
  if (!hooks.is_null()) doc["coding_agent_hooks"] = hooks;
  http->Answer(200, policy::EncodeSigned(signer.Envelope(policy::DocumentText(doc), "v1")));
  auto syncer = std::make_shared<policy::Syncer>(policy::Syncer::Params{
      .Dir = dir.path(),
      .Base = base,
      .Client = policy::Client{.Server = base.Server, .Key = base.Key, .Http = http},
      .Key = signer.Public(),
      .DeviceID = "dev-1",
      .SetConfig = [](std::shared_ptr<const config::Config>) {},
      .OnProxyCA = [](const policy::ProxyCA&) {},
      .Now = {},
  });
  EXPECT_TRUE(syncer->Sync(Ctx::Background()));
  return syncer;
}

// A gateway that holds every call until released (or its context ends), counting the calls that reached it.
class HeldGateway : public net::HttpClient {
 public:
  Result<net::HttpAnswer> Do(const Ctx& ctx, const net::HttpRequest& req) override {
    auto reg = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    requests_.push_back(req);
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ > 0 || ctx.Done(); });
    if (ctx.Done()) return Fail("read: canceled");
    --released_;
    return net::HttpAnswer{.status = status_, .headers = {}, .body = body_};
  }

  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  void Release(int n) {
    std::lock_guard lock(mu_);
    released_ += n;
    cv_.notify_all();
  }
  size_t WaitForRequests(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return requests_.size() >= n; });
    return requests_.size();
  }
  std::vector<net::HttpRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<net::HttpRequest> requests_;
  int released_ = 0;
  int status_ = 200;
  std::string body_;
};

class HookCheckTest : public ::testing::Test {
 protected:
  std::unique_ptr<HookCheck> Make(bj::value hooks, std::shared_ptr<net::HttpClient> http) {
    syncer_ = SyncerWith(dir_, std::move(hooks));
    return std::make_unique<HookCheck>(HookCheck::Deps{
        .syncer = syncer_,
        .paused = [this] { return paused_.load(); },
        .platform = [this] { return platform_; },
        .http = std::move(http),
        .log = Logger([this](std::string_view line) {
          std::lock_guard lock(log_mu_);
          lines_.emplace_back(line);
        }),
    });
  }

  // The log lines with that event name.
  std::vector<bj::object> Logged(std::string_view msg) {
    std::lock_guard lock(log_mu_);
    std::vector<bj::object> out;
    for (const auto& l : lines_) {
      auto v = json::Parse(l);
      if (!v || !v->is_object()) continue;
      const auto* m = v->get_object().if_contains("msg");
      if (m != nullptr && m->is_string() && m->get_string() == msg) out.push_back(v->get_object());
    }
    return out;
  }

  TestDir dir_;
  std::shared_ptr<policy::Syncer> syncer_;
  std::atomic<bool> paused_{false};
  Platform platform_{"https://p.example/", "at_dev"};
  std::mutex log_mu_;
  std::vector<std::string> lines_;
};

std::string S(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "<missing " + std::string(key) + ">";
}

const std::string kTwoResults =
    R"({"mode":"enforce","results":[{"output":"a","masked":["email"]},{"output":null,"blocked":["iban"]}]})";

localapi::HookIn In(std::string app, std::vector<std::string> inputs = {"a", "b"}) {
  return localapi::HookIn{std::move(app), "tool_input", std::move(inputs)};
}

TEST_F(HookCheckTest, OffUnlessThePolicyListsTheAssistantAndNotPaused) {
  auto http = std::make_shared<net::testing::FakeHttpClient>();
  http->Answer(200, kTwoResults);
  auto check = Make(bj::object{{"mode", "enforce"}, {"tools", bj::array{"claude_code"}}}, http);

  auto cursor = check->Check(Ctx::Background(), In("cursor"));
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->mode, "off");
  EXPECT_TRUE(cursor->results.empty());
  EXPECT_TRUE(http->requests().empty());

  auto claude = check->Check(Ctx::Background(), In("claude_code"));
  ASSERT_TRUE(claude) << claude.error().text();
  EXPECT_EQ(claude->mode, "enforce");
  ASSERT_EQ(claude->results.size(), 2u);
  EXPECT_EQ(claude->results[1].blocked, std::vector<std::string>{"iban"});
  ASSERT_EQ(http->requests().size(), 1u);
  EXPECT_EQ(http->requests()[0].url, "https://p.example/v1/hooks/check");

  paused_ = true;
  auto paused = check->Check(Ctx::Background(), In("claude_code"));
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->mode, "off");
  EXPECT_EQ(http->requests().size(), 1u);
}

TEST_F(HookCheckTest, NoPolicyOrNoSyncerIsOff) {
  auto http = std::make_shared<net::testing::FakeHttpClient>();
  auto check = Make(nullptr, http);
  EXPECT_EQ(check->Check(Ctx::Background(), In("codex"))->mode, "off");
  HookCheck without(HookCheck::Deps{.syncer = nullptr, .paused = {}, .platform = {}, .http = http, .log = Logger()});
  EXPECT_EQ(without.Check(Ctx::Background(), In("codex"))->mode, "off");
  EXPECT_TRUE(http->requests().empty());
}

TEST_F(HookCheckTest, NotManagedWithoutServerOrKey) {
  auto http = std::make_shared<net::testing::FakeHttpClient>();
  auto check = Make(bj::object{{"mode", "monitor"}, {"tools", bj::array{"codex"}}}, http);
  for (Platform p : {Platform{"", "at_dev"}, Platform{"https://p.example", ""}}) {
    platform_ = p;
    auto out = check->Check(Ctx::Background(), In("codex"));
    ASSERT_FALSE(out);
    EXPECT_TRUE(Is(out.error(), localapi::kErrNotManaged));
  }
  EXPECT_TRUE(http->requests().empty());
}

TEST_F(HookCheckTest, EnforceErrorsKeepTheirRefusalCode) {
  struct Case {
    int status;
    std::string body;
    std::string refused;  // empty: not a refusal
    std::string logged;
  };
  const std::vector<Case> cases = {
      {429, R"({"code":"rate_limited"})", "rate_limited", "rate_limited"},
      {403, R"({"code":"nope"})", "refused", "refused"},
      {413, "", "too_large", "too_large"},
      {502, "", "", "unavailable"},
      {200, R"({"mode":"monitor","results":[{},{}]})", "", "unavailable"},
  };
  for (const auto& c : cases) {
    auto http = std::make_shared<net::testing::FakeHttpClient>();
    http->Answer(c.status, c.body);
    lines_.clear();
    auto check = Make(bj::object{{"mode", "enforce"}, {"tools", bj::array{"copilot"}}}, http);
    auto out = check->Check(Ctx::Background(), In("copilot"));
    ASSERT_FALSE(out);
    EXPECT_EQ(localapi::RefusedCode(out.error()), c.refused) << c.status;
    auto logs = Logged("hook_check");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(S(logs[0], "level"), "WARN");
    EXPECT_EQ(S(logs[0], "app"), "copilot");
    EXPECT_EQ(S(logs[0], "mode"), "enforce");
    EXPECT_EQ(S(logs[0], "error"), c.logged);
    EXPECT_EQ(check->enforceSlots().InUse(), 0u);
  }
}

TEST_F(HookCheckTest, MonitorAnswersAtOnceAndDropsAFifthCheck) {
  auto gateway = std::make_shared<HeldGateway>();
  gateway->Answer(502, "");
  auto check = Make(bj::object{{"mode", "monitor"}, {"tools", bj::array{"cursor"}}}, gateway);
  for (int i = 0; i < 5; ++i) {
    // Every answer comes while the gateway still holds the calls.
    auto out = check->Check(Ctx::Background(), In("cursor"));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->mode, "monitor");
    EXPECT_TRUE(out->results.empty());
  }
  EXPECT_EQ(gateway->WaitForRequests(4), 4u);
  EXPECT_EQ(check->monitorSlots().InUse(), 4u);
  auto dropped = Logged("hook_check_dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(S(dropped[0], "app"), "cursor");
  EXPECT_EQ(S(dropped[0], "level"), "WARN");

  gateway->Release(4);
  check->WaitIdle();
  EXPECT_EQ(check->monitorSlots().InUse(), 0u);
  EXPECT_EQ(gateway->requests().size(), 4u);
  EXPECT_NE(gateway->requests()[0].body.find(R"("mode":"monitor")"), std::string::npos);
  auto failed = Logged("hook_check");
  ASSERT_EQ(failed.size(), 4u);
  EXPECT_EQ(S(failed[0], "mode"), "monitor");
  EXPECT_EQ(S(failed[0], "error"), "unavailable");

  // Slots free again: the next check reaches the gateway.
  EXPECT_EQ(check->Check(Ctx::Background(), In("cursor"))->mode, "monitor");
  EXPECT_EQ(gateway->WaitForRequests(5), 5u);
  gateway->Release(1);
}

TEST_F(HookCheckTest, ShutdownEndsHeldMonitorChecks) {
  auto gateway = std::make_shared<HeldGateway>();
  auto check = Make(bj::object{{"mode", "monitor"}, {"tools", bj::array{"codex"}}}, gateway);
  EXPECT_EQ(check->Check(Ctx::Background(), In("codex"))->mode, "monitor");
  EXPECT_EQ(gateway->WaitForRequests(1), 1u);
  check.reset();  // never released: destruction cancels the call and waits for its thread
  SUCCEED();
}

TEST_F(HookCheckTest, NinthEnforceCheckWaitsForASlot) {
  auto gateway = std::make_shared<HeldGateway>();
  gateway->Answer(200, kTwoResults);
  auto check = Make(bj::object{{"mode", "enforce"}, {"tools", bj::array{"claude_code"}}}, gateway);
  std::vector<std::future<Result<localapi::HookOut>>> running;
  for (int i = 0; i < 8; ++i) {
    running.push_back(std::async(std::launch::async, [&] { return check->Check(Ctx::Background(), In("claude_code")); }));
  }
  EXPECT_EQ(gateway->WaitForRequests(8), 8u);
  EXPECT_EQ(check->enforceSlots().InUse(), 8u);

  // A ninth whose request ends first is refused as busy, without reaching the gateway.
  Ctx short_ctx = Ctx::WithTimeout(Ctx::Background(), 30ms);
  auto busy = check->Check(short_ctx, In("claude_code"));
  ASSERT_FALSE(busy);
  EXPECT_EQ(localapi::RefusedCode(busy.error()), "busy");

  // A ninth that may wait gets the first free slot.
  auto ninth = std::async(std::launch::async, [&] { return check->Check(Ctx::Background(), In("claude_code")); });
  EXPECT_EQ(ninth.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(gateway->requests().size(), 8u);
  gateway->Release(1);
  EXPECT_EQ(gateway->WaitForRequests(9), 9u);
  gateway->Release(8);
  for (auto& f : running) EXPECT_TRUE(f.get());
  auto last = ninth.get();
  ASSERT_TRUE(last) << last.error().text();
  EXPECT_EQ(last->results.size(), 2u);
  EXPECT_EQ(check->enforceSlots().InUse(), 0u);
}

TEST_F(HookCheckTest, EnforceIsBoundedByTheRequestContext) {
  auto gateway = std::make_shared<HeldGateway>();
  auto check = Make(bj::object{{"mode", "enforce"}, {"tools", bj::array{"codex"}}}, gateway);
  Ctx request = Ctx::WithTimeout(Ctx::Background(), 30ms);
  auto out = check->Check(request, In("codex"));
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), kErrDeadlineExceeded));
  EXPECT_EQ(localapi::RefusedCode(out.error()), "");
  EXPECT_EQ(S(Logged("hook_check").at(0), "error"), "timeout");
  EXPECT_EQ(check->enforceSlots().InUse(), 0u);
}

}  // namespace
}  // namespace ambertide::hookcheck
