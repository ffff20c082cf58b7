#include "policy/syncer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/time.h"
#include "net/testing/fake_http_client.h"
#include "platform/testing/test_env.h"
#include "policy/test_support.h"
#include "securedir/test_dir.h"

namespace ambertide::policy {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using net::testing::FakeHttpClient;
using net::testing::HeaderPairs;
using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kFixedTime = "2026-01-02T03:04:05Z";

class SyncerTest : public ::testing::Test {
 protected:
  SyncerTest() : http_(std::make_shared<FakeHttpClient>()) {
    base_.ForwardProxy = "http://enrolled-fp.example:3128";
    base_.Key = "at_dev";
    base_.Server = "https://p.example";
    base_.DeviceID = "dev-1";
    base_.PolicyPublicKey = signer_.PublicBase64();
    EXPECT_TRUE(base_.Validate());
  }

  std::shared_ptr<Syncer> NewSyncer() {
    auto clock = [this] { return now_; };
    return std::make_shared<Syncer>(Syncer::Params{
        .Dir = tmp_.path(),
        .Base = base_,
        .Client = Client{.Server = base_.Server, .Key = base_.Key, .Http = http_},
        .Key = signer_.Public(),
        .DeviceID = "dev-1",
        .SetConfig = [this](std::shared_ptr<const config::Config> c) { configs_.push_back(std::move(c)); },
        .OnProxyCA = [this](const ProxyCA& ca) { cas_.push_back(ca); },
        .Now = clock,
    });
  }

  std::string Body(const bj::object& doc, std::string version) {
    return EncodeSigned(signer_.Envelope(DocumentText(doc), std::move(version)));
  }

  fs::path CachePath() const { return tmp_.path() / "policy.json"; }

  TestDir tmp_;
  TestSigner signer_;
  config::Config base_;
  std::shared_ptr<FakeHttpClient> http_;
  std::vector<std::shared_ptr<const config::Config>> configs_;
  std::vector<ProxyCA> cas_;
  SystemTime now_ = *ParseRFC3339(kFixedTime);
};

TEST_F(SyncerTest, AppliesAVerifiedPolicyAndKeepsIt) {
  auto syncer = NewSyncer();
  bj::object doc = MinimalDocument(3);
  doc["fail_mode"] = "open";
  std::string body = Body(doc, "v3");
  http_->Answer(200, body);

  ASSERT_TRUE(syncer->Sync(Ctx::Background()));
  auto reqs = http_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].url, "https://p.example/agent/v1/policy");
  EXPECT_EQ(HeaderPairs(reqs[0]), (Pairs{{"Authorization", "Bearer at_dev"}}));
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[0].limit, 1u << 20);
  EXPECT_EQ(reqs[0].timeout, std::chrono::seconds(30));

  EXPECT_EQ(syncer->Version(), "v3");
  EXPECT_EQ(syncer->Revision(), 3);
  EXPECT_EQ(syncer->LastError(), "");
  EXPECT_EQ(syncer->Synced(), now_);
  ASSERT_EQ(configs_.size(), 1u);
  EXPECT_EQ(configs_[0]->ForwardProxy, "https://fp.example:8443");
  EXPECT_EQ(configs_[0]->FailMode, "open");
  EXPECT_TRUE(configs_[0]->hostSet().Match("x.chat.example"));
  EXPECT_TRUE(cas_.empty());  // no "proxy_ca" block

  EXPECT_EQ(ReadAll(CachePath()), body);
  if (platform::testing::kHasModeBits) {
    EXPECT_EQ(Mode(CachePath()), 0600u);
  }
  EXPECT_EQ(Entries(tmp_.path()), std::set<std::string>{"policy.json"});
}

TEST_F(SyncerTest, RefusalsKeepThePolicyInForceAndTheCache) {
  auto syncer = NewSyncer();
  const std::string first = Body(MinimalDocument(5), "v5");
  http_->Answer(200, first);
  ASSERT_TRUE(syncer->Sync(Ctx::Background()));

  const std::string next_doc = DocumentText(MinimalDocument(6));
  Signed good = signer_.Envelope(next_doc, "v6");
  TestSigner stranger;
  bj::object other_device = MinimalDocument(6);
  other_device["device_id"] = "dev-2";
  std::string oversized = EncodeSigned(good);
  oversized.insert(1, "\"pad\":\"" + std::string(1 << 20, 'x') + "\",");

  struct Case {
    std::string name;
    int status;  // 0: no answer
    std::string body;
    std::string error;
    std::string last_error;
  };
  const std::vector<Case> cases = {
      {"bad signature", 200, EncodeSigned({good.Policy, stranger.Envelope(next_doc, "").Signature, "v6"}),
       "policy refused: signature_invalid", "signature_invalid"},
      {"missing signature", 200, EncodeSigned({good.Policy, "", "v6"}), "policy refused: unsigned",
       "unsigned"},
      {"truncated signature", 200, EncodeSigned({good.Policy, good.Signature.substr(0, 84), "v6"}),
       "policy refused: signature_invalid", "signature_invalid"},
      {"older revision", 200, Body(MinimalDocument(4), "v4"), "policy refused: replayed", "replayed"},
      {"other device", 200, Body(other_device, "v6"), "policy refused: wrong_device", "wrong_device"},
      {"invalid JSON", 200, "{\"policy\":", "policy refused: malformed", "malformed"},
      {"oversized body", 200, oversized, "policy refused: malformed", "malformed"},
      {"signed document that is not JSON", 200, EncodeSigned(signer_.Envelope("not json", "v6")),
       "policy refused: malformed", "malformed"},
      // Not refusals: the last refusal reason stays.
      {"no agent policy", 503, "", "the platform serves no agent policy", "malformed"},
      {"server error", 500, "", "policy: HTTP 500", "malformed"},
      {"no answer", 0, "", "policy: dial tcp: connection refused", "malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.status == 0) {
      http_->FailWith("dial tcp: connection refused");
    } else {
      http_->Answer(c.status, c.body);
    }
    now_ += std::chrono::minutes(1);
    auto st = syncer->Sync(Ctx::Background());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_EQ(syncer->LastError(), c.last_error);
    EXPECT_EQ(syncer->Version(), "v5");
    EXPECT_EQ(syncer->Revision(), 5);
    EXPECT_EQ(syncer->Synced(), *ParseRFC3339(kFixedTime));
    EXPECT_EQ(configs_.size(), 1u);
    EXPECT_EQ(ReadAll(CachePath()), first);
    EXPECT_EQ(Entries(tmp_.path()), std::set<std::string>{"policy.json"});
  }
  EXPECT_TRUE(Is(Error(kErrNoAgentPolicy), kErrNoAgentPolicy));

  // The next good policy clears the refusal.
  http_->Answer(200, EncodeSigned(good));
  ASSERT_TRUE(syncer->Sync(Ctx::Background()));
  EXPECT_EQ(syncer->LastError(), "");
  EXPECT_EQ(syncer->Revision(), 6);
}

TEST_F(SyncerTest, NotModifiedKeepsThePolicyAndConfirms) {
  auto syncer = NewSyncer();
  http_->Answer(200, Body(MinimalDocument(2), "v2"));
  ASSERT_TRUE(syncer->Sync(Ctx::Background()));
  http_->Answer(304);
  now_ += std::chrono::hours(1);
  ASSERT_TRUE(syncer->Sync(Ctx::Background()));

  auto reqs = http_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(HeaderPairs(reqs[1]), (Pairs{{"Authorization", "Bearer at_dev"}, {"If-None-Match", "\"v2\""}}));
  EXPECT_EQ(syncer->Version(), "v2");
  EXPECT_EQ(syncer->Revision(), 2);
  EXPECT_EQ(syncer->Synced(), now_);
  EXPECT_EQ(configs_.size(), 1u);
}

TEST_F(SyncerTest, CacheSurvivesARestartAndIsVerifiedAgain) {
  bj::object doc = MinimalDocument(9);
  doc["proxy_ca"] = bj::object{{"certificates", bj::array{"PEM-1"}}, {"retired", bj::array{}}};
  {
    auto first = NewSyncer();
    http_->Answer(200, Body(doc, "v9"));
    ASSERT_TRUE(first->Sync(Ctx::Background()));
  }
  std::string cached = ReadAll(CachePath());
  configs_.clear();
  cas_.clear();

  auto restarted = NewSyncer();
  ASSERT_TRUE(restarted->LoadCached());
  EXPECT_EQ(restarted->Version(), "v9");
  EXPECT_EQ(restarted->Revision(), 9);
  EXPECT_FALSE(restarted->Synced().has_value());
  ASSERT_EQ(configs_.size(), 1u);
  EXPECT_EQ(configs_[0]->ForwardProxy, "https://fp.example:8443");
  ASSERT_EQ(cas_.size(), 1u);
  EXPECT_EQ(cas_[0].Certificates, std::vector<std::string>{"PEM-1"});
  EXPECT_EQ(ReadAll(CachePath()), cached);

  // A cache that no longer verifies is refused and left on disk; nothing applies.
  Signed tampered = *DecodeSigned(cached, true);
  tampered.Policy = Base64Encode(DocumentText(MinimalDocument(10)));
  WriteAll(CachePath(), EncodeSigned(tampered));
  configs_.clear();
  auto third = NewSyncer();
  auto st = third->LoadCached();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "policy refused: signature_invalid");
  EXPECT_EQ(third->LastError(), "signature_invalid");
  EXPECT_EQ(third->Version(), "");
  EXPECT_TRUE(configs_.empty());

  WriteAll(CachePath(), "garbage");
  st = NewSyncer()->LoadCached();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "policy refused: malformed");

  fs::remove(CachePath());
  EXPECT_TRUE(NewSyncer()->LoadCached());
  EXPECT_TRUE(configs_.empty());
}

TEST_F(SyncerTest, ReadersBeforeAnyPolicyAndWithoutSyncer) {
  auto syncer = NewSyncer();
  for (const Syncer* s : {static_cast<const Syncer*>(syncer.get()), &Syncer::Absent()}) {
    EXPECT_FALSE(s->Tolerated("api.example.com").has_value());
    EXPECT_EQ(s->CodingAgentHooks().Mode, "off");
    EXPECT_TRUE(s->CodingAgentHooks().Tools.empty());
    EXPECT_FALSE(s->ClipboardAlerts());
    EXPECT_TRUE(s->TrustedNetworks().empty());
    EXPECT_FALSE(s->RequireSignIn());
    EXPECT_FALSE(s->SteerOnTrustedNetworks());
    EXPECT_EQ(s->CaptivePortalPauseMinutes(), 0);
    EXPECT_FALSE(s->AllowPause());
    EXPECT_EQ(s->PauseMinutes(), 60);
    EXPECT_TRUE(s->AntiTamper());
    EXPECT_TRUE(s->Support().Enabled);
    EXPECT_EQ(s->Support().Contact, "");
    EXPECT_FALSE(s->Notifications().known);
    EXPECT_EQ(s->Version(), "");
    EXPECT_EQ(s->Revision(), 0);
  }
}

TEST_F(SyncerTest, ReadersFollowThePolicy) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, bj::value>> members;
    std::function<void(const Syncer&)> check;
  };
  const std::vector<Case> cases = {
      {"captive pause above range",
       {{"captive_portal_pause_minutes", 90}},
       [](const Syncer& s) { EXPECT_EQ(s.CaptivePortalPauseMinutes(), 60); }},
      {"captive pause below range",
       {{"captive_portal_pause_minutes", -5}},
       [](const Syncer& s) { EXPECT_EQ(s.CaptivePortalPauseMinutes(), 0); }},
      {"pause unset", {{"pause_minutes", 0}}, [](const Syncer& s) { EXPECT_EQ(s.PauseMinutes(), 60); }},
      {"pause too short", {{"pause_minutes", 2}}, [](const Syncer& s) { EXPECT_EQ(s.PauseMinutes(), 5); }},
      {"pause too long", {{"pause_minutes", 500}}, [](const Syncer& s) { EXPECT_EQ(s.PauseMinutes(), 240); }},
      {"reports by default", {}, [](const Syncer& s) { EXPECT_TRUE(s.Support().Enabled); }},
      {"reports off", {{"report_issue", false}}, [](const Syncer& s) { EXPECT_FALSE(s.Support().Enabled); }},
      {"anti-tamper null", {{"anti_tamper", nullptr}}, [](const Syncer& s) { EXPECT_TRUE(s.AntiTamper()); }},
      {"anti-tamper off", {{"anti_tamper", false}}, [](const Syncer& s) { EXPECT_FALSE(s.AntiTamper()); }},
      {"branding language outside its set",
       {{"language", "it"}, {"end_user_messages", bj::object{{"language", "it"}}}},
       [](const Syncer& s) {
         EXPECT_EQ(s.Support().Language, "");
         EXPECT_EQ(s.Support().Messages.Language, "it");
       }},
      {"branding",
       {{"language", "sq"},
        {"org_display_name", "Acme\n\tCorp"},
        {"help_url", "https://help.example"},
        {"support_contact", " it@acme "}},
       [](const Syncer& s) {
         auto sup = s.Support();
         EXPECT_EQ(sup.Language, "sq");
         EXPECT_EQ(sup.OrgName, "Acme Corp");
         EXPECT_EQ(sup.HelpURL, "https://help.example");
         EXPECT_EQ(sup.Contact, " it@acme ");
       }},
      {"insecure help link",
       {{"help_url", "http://help.example"}},
       [](const Syncer& s) { EXPECT_EQ(s.Support().HelpURL, ""); }},
      {"hooks mode is case-sensitive",
       {{"coding_agent_hooks", bj::object{{"mode", "Enforce"}, {"tools", bj::array{"codex"}}}}},
       [](const Syncer& s) {
         EXPECT_EQ(s.CodingAgentHooks().Mode, "off");
         EXPECT_TRUE(s.CodingAgentHooks().Tools.empty());
       }},
      {"hooks tools filtered and deduplicated",
       {{"coding_agent_hooks",
         bj::object{{"mode", "monitor"}, {"tools", bj::array{"codex", "codex", "vim", "cursor"}}}}},
       [](const Syncer& s) {
         EXPECT_EQ(s.CodingAgentHooks().Mode, "monitor");
         EXPECT_EQ(s.CodingAgentHooks().Tools, (std::vector<std::string>{"codex", "cursor"}));
       }},
      {"tolerated apps",
       {{"app_access",
         bj::object{
             {"tolerated",
              bj::array{bj::object{{"key", "bad"}, {"name", "Bad"}, {"hosts", bj::array{"*.com"}}},
                        bj::object{{"key", " "}, {"name", "No key"}, {"hosts", bj::array{"nokey.example"}}},
                        bj::object{{"key", "notes"},
                                   {"name", "Notes\nApp"},
                                   {"hosts", bj::array{"*.notes.example", "notes.example"}}}}}}}},
       [](const Syncer& s) {
         EXPECT_FALSE(s.Tolerated("x.com").has_value());
         EXPECT_FALSE(s.Tolerated("nokey.example").has_value());
         auto app = s.Tolerated("EU.Notes.Example.");
         ASSERT_TRUE(app.has_value());
         EXPECT_EQ(app->Key, "notes");
         EXPECT_EQ(app->Name, "Notes App");
         EXPECT_TRUE(s.Tolerated("notes.example").has_value());
       }},
      {"network and user settings",
       {{"trusted_networks", bj::array{"corp-net"}},
        {"trusted_network_action", "steer"},
        {"require_sign_in", true},
        {"allow_pause", true},
        {"clipboard_alerts", true},
        {"notifications", bj::object{{"blocked", true}}}},
       [](const Syncer& s) {
         EXPECT_EQ(s.TrustedNetworks(), std::vector<std::string>{"corp-net"});
         EXPECT_TRUE(s.SteerOnTrustedNetworks());
         EXPECT_TRUE(s.RequireSignIn());
         EXPECT_TRUE(s.AllowPause());
         EXPECT_TRUE(s.ClipboardAlerts());
         auto n = s.Notifications();
         EXPECT_TRUE(n.known);
         EXPECT_FALSE(n.masked);
         EXPECT_TRUE(n.blocked);
       }},
      {"any other trusted-network action goes direct",
       {{"trusted_network_action", "Steer"}},
       [](const Syncer& s) { EXPECT_FALSE(s.SteerOnTrustedNetworks()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto syncer = NewSyncer();
    bj::object doc = MinimalDocument(1);
    for (const auto& [k, v] : c.members) doc[k] = v;
    http_->Answer(200, Body(doc, "v"));
    ASSERT_TRUE(syncer->Sync(Ctx::Background()));
    c.check(*syncer);
  }
}

TEST_F(SyncerTest, ConcurrentSyncsNeverMoveTheRevisionBack) {
  // Each fetch serves the next revision; whatever the interleaving, the last configuration handed to the
  // steering proxy, the cache and the readers all belong to the highest revision.
  struct Serving : net::HttpClient {
    Serving(const TestSigner& s) : signer(s) {}
    Result<net::HttpAnswer> Do(const Ctx&, const net::HttpRequest&) override {
      int64_t rev = ++next;
      bj::object doc = MinimalDocument(rev);
      doc["hosts"] = bj::array{"rev" + std::to_string(rev) + ".example"};
      return net::HttpAnswer{
          .status = 200,
          .headers = {},
          .body = EncodeSigned(signer.Envelope(DocumentText(doc), "v" + std::to_string(rev)))};
    }
    const TestSigner& signer;
    std::atomic<int64_t> next{0};
  };
  auto serving = std::make_shared<Serving>(signer_);
  std::mutex mu;
  std::shared_ptr<const config::Config> last;
  Syncer syncer(Syncer::Params{
      .Dir = tmp_.path(),
      .Base = base_,
      .Client = Client{.Server = base_.Server, .Key = base_.Key, .Http = serving},
      .Key = signer_.Public(),
      .DeviceID = "dev-1",
      .SetConfig =
          [&](std::shared_ptr<const config::Config> c) {
            // Widens the window in which an unordered apply would let an older revision win.
            int64_t rev = std::stoll(c->Hosts[0].substr(3));
            if (rev % 2 == 1) std::this_thread::sleep_for(std::chrono::microseconds(500));
            std::lock_guard lock(mu);
            last = std::move(c);
          },
      .OnProxyCA = {},
      .Now = {},
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&syncer] {
      for (int i = 0; i < 10; ++i) {
        auto st = syncer.Sync(Ctx::Background());
        (void)st;  // a fetch overtaken by a newer one is refused as replayed
        (void)syncer.Support();
      }
    });
  }
  for (auto& t : threads) t.join();
  int64_t top = syncer.Revision();
  EXPECT_EQ(top, 40);
  EXPECT_EQ(syncer.Version(), "v40");
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->hostSet().Match("rev40.example"));
  auto cached = DecodeSigned(ReadAll(CachePath()), true);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Version, "v40");
}

class LogLines {
 public:
  Logger logger() {
    Logger log([this](std::string_view line) { lines.emplace_back(line); }, LogLevel::kDebug);
    log.SetClock([] { return *ParseRFC3339(kFixedTime); });
    return log;
  }
  std::vector<std::string> lines;
};

std::string Line(std::string_view level, std::string_view rest) {
  return R"({"time":"2026-01-02T03:04:05Z","level":")" + std::string(level) + R"(","msg":)" +
         std::string(rest) + "}\n";
}

TEST_F(SyncerTest, SyncPolicyLogsEachOutcome) {
  LogLines log;
  Logger logger = log.logger();
  auto syncer = NewSyncer();

  syncPolicy(Ctx::Background(), nullptr, "", logger);  // no syncer: nothing at all
  http_->Answer(503);
  syncPolicy(Ctx::Background(), syncer.get(), "", logger);
  http_->Answer(200, Body(MinimalDocument(1), "v1"));
  syncPolicy(Ctx::Background(), syncer.get(), "", logger);
  now_ += std::chrono::minutes(5);
  syncPolicy(Ctx::Background(), syncer.get(), "v1", logger);  // the version in force: confirm only
  EXPECT_EQ(syncer->Synced(), now_);
  http_->Answer(304);
  syncPolicy(Ctx::Background(), syncer.get(), "v2", logger);
  http_->Answer(200, Body(MinimalDocument(0), "v0"));
  syncPolicy(Ctx::Background(), syncer.get(), "v0", logger);

  EXPECT_EQ(http_->requests().size(), 4u);
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           Line("DEBUG", R"("policy_unavailable")"),
                           Line("INFO", R"("policy_applied","version":"v1","source":"platform")"),
                           Line("INFO", R"("policy_applied","version":"v1","source":"platform")"),
                           Line("WARN", R"("policy_sync","error":"policy refused: replayed")"),
                       }));
}

TEST_F(SyncerTest, NewPolicySyncerNeedsKeyAndServer) {
  LogLines log;
  Logger logger = log.logger();
  config::Config no_key = base_;
  no_key.PolicyPublicKey = "";
  EXPECT_EQ(newPolicySyncer(no_key, tmp_.path(), http_, {}, {}, logger), nullptr);
  config::Config no_server = base_;
  no_server.Server = "";
  EXPECT_EQ(newPolicySyncer(no_server, tmp_.path(), http_, {}, {}, logger), nullptr);
  config::Config bad_key = base_;
  bad_key.PolicyPublicKey = "c2hvcnQ=";
  EXPECT_EQ(newPolicySyncer(bad_key, tmp_.path(), http_, {}, {}, logger), nullptr);
  EXPECT_TRUE(newPolicySyncer(base_, tmp_.path(), http_, {}, {}, logger));  // no cache: nothing logged

  WriteAll(CachePath(), Body(MinimalDocument(4), "v4"));
  std::vector<std::shared_ptr<const config::Config>> got;
  auto cached = newPolicySyncer(
      base_, tmp_.path(), http_,
      [&got](std::shared_ptr<const config::Config> c) { got.push_back(std::move(c)); }, {}, logger);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Revision(), 4);
  EXPECT_EQ(got.size(), 1u);

  WriteAll(CachePath(), "{}");
  EXPECT_TRUE(newPolicySyncer(base_, tmp_.path(), http_, {}, {}, logger));
  EXPECT_TRUE(http_->requests().empty());

  EXPECT_EQ(log.lines,
            (std::vector<std::string>{
                Line("ERROR", R"("policy_key","error":"policy_public_key: not a base64 Ed25519 public key")"),
                Line("INFO", R"("policy_applied","version":"v4","source":"cache")"),
                Line("WARN", R"("policy_cache_refused","error":"policy refused: unsigned")"),
            }));
}

}  // namespace
}  // namespace ambertide::policy
