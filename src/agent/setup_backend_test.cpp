#include "agent/setup_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "enroll/enroll.h"
#include "localapi/backend.h"
#include "net/testing/fake_http_client.h"
#include "securedir/test_dir.h"

namespace ambertide::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using net::testing::FakeHttpClient;

constexpr std::string_view kAnswer =
    R"({"device_id":"dev-1","key":"at_first","uninstall_secret":"",)"
    R"("config":{"forward_proxy":"https://fp.example","hosts":["api.example.com"],)"
    R"("ca_certificate_pem":null,"policy_public_key":"cGs="}})";

// Log lines as the logger writes them, for counting events.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  Logger logger() {
    return Logger([this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
  }
  int Count(std::string_view needle) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
};

struct Fixture {
  TestDir dir;
  Lines log;
  std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
  managed::Settings settings{.Server = "https://platform.example:8443/base",
                             .AuthIssuer = "https://id.example"};
  std::atomic<int> reads{0};
  SystemTime clock = std::chrono::system_clock::now();
  std::vector<fs::path> trusted;

  std::unique_ptr<SetupBackend> Make(std::chrono::nanoseconds pass = 60s) {
    return std::make_unique<SetupBackend>(SetupBackend::Deps{
        .dir = dir.path(),
        .settings =
            [this] {
              ++reads;
              return settings;
            },
        .http = http,
        .log = log.logger(),
        .trust =
            [this](const fs::path& p) {
              trusted.push_back(p);
              return Ok();
            },
        .now = [this] { return clock; },
        .pass_interval = pass,
    });
  }
};

TEST(SetupBackend, StatusShowsSetupAndTheSignInSettings) {
  Fixture f;
  f.settings.Organization = "acme";
  f.settings.UserDomain = "acme.example";
  f.settings.FailMode = "open";
  auto b = f.Make();
  localapi::Status st = b->Status(Ctx::Background());
  EXPECT_TRUE(st.setup_required);
  EXPECT_FALSE(st.managed);
  EXPECT_EQ(st.server, "platform.example");
  EXPECT_EQ(st.fail_mode, "open");
  ASSERT_TRUE(st.sign_in);
  EXPECT_EQ(st.sign_in->issuer, "https://id.example");
  EXPECT_EQ(st.sign_in->client_id, "ambertide-agent");
  EXPECT_EQ(st.sign_in->organization, "acme");
  EXPECT_EQ(st.sign_in->user_domain, "acme.example");
  EXPECT_FALSE(st.blocked_until_setup);
  ASSERT_EQ(st.checks.size(), 1u);
  EXPECT_EQ(st.checks[0].id, "service");
  EXPECT_EQ(st.checks[0].state, "ok");

  // Without an issuer there is no sign-in; anything but exactly "open" is closed.
  f.settings = managed::Settings{.Server = "not a url", .FailMode = "OPEN"};
  auto other = f.Make();
  st = other->Status(Ctx::Background());
  EXPECT_FALSE(st.sign_in);
  EXPECT_EQ(st.server, "");
  EXPECT_EQ(st.fail_mode, "closed");
}

TEST(SetupBackend, SettingsAreCachedForThirtySeconds) {
  Fixture f;
  auto b = f.Make();
  (void)b->current();
  (void)b->current();
  EXPECT_EQ(f.reads.load(), 1);
  f.clock += 30s;
  (void)b->current();
  EXPECT_EQ(f.reads.load(), 1);
  f.clock += 1s;
  (void)b->current();
  EXPECT_EQ(f.reads.load(), 2);
}

TEST(SetupBackend, EveryOtherOperationIsNotManaged) {
  Fixture f;
  auto b = f.Make();
  Ctx c = Ctx::Background();
  std::vector<Error> errors;
  auto add = [&](const auto& r) {
    ASSERT_FALSE(r);
    errors.push_back(r.error());
  };
  add(b->SignInUser(c, {}));
  add(b->SignOutUser(c));
  add(b->TrustCA(c));
  add(b->Pause(c, {}));
  add(b->Resume(c));
  add(b->Warn(c, {}));
  add(b->AnswerWarn(c, {}));
  add(b->Feedback(c, {}));
  add(b->HookCheck(c, {}));
  add(b->Activity(c, {}));
  add(b->SyncPolicy(c));
  add(b->CheckUpdate(c));
  add(b->Report(c, {}));
  add(b->Bundle(c));
  EXPECT_EQ(errors.size(), 14u);
  for (const auto& e : errors) EXPECT_TRUE(Is(e, localapi::kErrNotManaged)) << e.text();
  EXPECT_TRUE(b->Diagnostics(c));
  EXPECT_TRUE(f.http->requests().empty());
}

TEST(SetupBackend, SignInEnrollmentRefusals) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string code;  // the local API refusal; empty: an error
  };
  std::vector<Case> cases = {
      {"rejected token", 401, R"({"code":"invalid_access_token"})", "sign_in_rejected"},
      {"device limit", 403, R"({"code":"device_limit_reached"})", "device_limit_reached"},
      {"domain", 403, R"({"code":"email_domain_not_allowed"})", "email_domain_not_allowed"},
      {"other code", 403, R"({"code":"something_else"})", ""},
      {"server error", 500, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.http->Answer(c.status, c.body);
    auto b = f.Make();
    auto st = b->EnrollSignIn(Ctx::Background(), {.access_token = "user-token"});
    ASSERT_FALSE(st);
    std::string code = localapi::RefusedCode(st.error());
    EXPECT_EQ(code, c.code) << st.error().text();
    EXPECT_FALSE(fs::exists(f.dir.path() / "agent.json"));
    EXPECT_EQ(f.log.Count("user-token"), 0) << "an access token is never logged";
  }
}

TEST(SetupBackend, SignInEnrollmentUsesTheManagedOrganizationAndTrustsTheCa) {
  Fixture f;
  f.settings.Organization = "managed-org";
  f.settings.TrustCA = false;
  f.http->Answer(201, std::string(kAnswer).replace(
                          std::string(kAnswer).find("null"), 4,
                          R"("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n")"));
  auto b = f.Make();
  ASSERT_TRUE(b->EnrollSignIn(Ctx::Background(), {.access_token = "user-token", .organization = "tray-org"}));
  auto requests = f.http->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_THAT(req.body, ::testing::HasSubstr(R"("organization":"managed-org")"));
  EXPECT_EQ(req.url, "https://platform.example:8443/base/agent/v1/enroll/sign-in");
  EXPECT_TRUE(fs::exists(f.dir.path() / "agent.json"));
  EXPECT_EQ(f.trusted, (std::vector<fs::path>{f.dir.path() / "org-ca.pem"})) << "TrustCA is forced on";
  EXPECT_EQ(f.log.Count("user-token"), 0);
  EXPECT_EQ(f.log.Count(R"("msg":"enrolled","method":"sign_in")"), 1);

  // Once enrolled, a second sign-in is refused without any request.
  auto again = b->EnrollSignIn(Ctx::Background(), {.access_token = "user-token"});
  ASSERT_FALSE(again);
  EXPECT_EQ(localapi::RefusedCode(again.error()), "already_enrolled");
  EXPECT_EQ(f.http->requests().size(), 1u);
}

TEST(SetupBackend, SignInEnrollmentWithoutIssuerIsNotManaged) {
  Fixture f;
  f.settings.AuthIssuer.clear();
  auto b = f.Make();
  auto st = b->EnrollSignIn(Ctx::Background(), {.access_token = "t"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), localapi::kErrNotManaged));
  EXPECT_TRUE(f.http->requests().empty());
}

TEST(SetupBackend, RefusalsBeforeSetupAreEvents) {
  Fixture f;
  auto b = f.Make();
  b->refusedBeforeSetup("chat.example");
  f.clock += 1ms;
  b->refusedBeforeSetup("chat.example");
  auto page = b->Events(0);
  ASSERT_EQ(page.events.size(), 2u);
  EXPECT_EQ(page.events[0].app, "chat.example");
  EXPECT_EQ(page.events[0].kind, "blocked");
  EXPECT_EQ(page.events[0].reason, "sign_in_required");
  EXPECT_TRUE(page.events[0].id.starts_with("setup:chat.example:"));
  EXPECT_NE(page.events[0].id, page.events[1].id);
}

TEST(AwaitEnrollment, TokenFailuresBackOffOneTwoFourEightMinutes) {
  Fixture f;
  f.settings.EnrollmentToken = "tok";
  f.http->Answer(401, R"({"code":"invalid_enrollment_token"})");
  // Each pass advances the clock by a minute; the test ends the wait after enough passes.
  std::vector<SystemTime> attempts;
  SystemTime start = f.clock;
  f.http->OnRequest([&](size_t) { attempts.push_back(f.clock); });
  Ctx ctx = Ctx::WithCancel(Ctx::Background());
  int passes = 0;
  // Drive the clock from the settings read: every pass reads (or uses the cache) once.
  auto b = std::make_unique<SetupBackend>(SetupBackend::Deps{
      .dir = f.dir.path(),
      .settings = [&] { return f.settings; },
      .http = f.http,
      .log = f.log.logger(),
      .now = [&] { return f.clock; },
      .on_settings =
          [&](const managed::Settings&) {
            if (++passes > 16 * 60 + 5) ctx.Cancel();
            f.clock += 60s;
          },
      .pass_interval = 1ms,
  });
  EXPECT_FALSE(awaitEnrollment(ctx, *b, f.log.logger()));
  ASSERT_GE(attempts.size(), 6u);
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < 6; ++i) {
    gaps.push_back(std::chrono::duration_cast<std::chrono::minutes>(attempts[i] - attempts[i - 1]).count());
  }
  EXPECT_EQ(gaps, (std::vector<int64_t>{1, 2, 4, 8, 16}));
  EXPECT_EQ(attempts[0], start + 60s);
  EXPECT_EQ(f.log.Count(R"("retry_in":"1m0s")"), 1);
  EXPECT_EQ(f.log.Count(R"("retry_in":"1h0m0s")"), static_cast<int>(attempts.size()) - 6);
  EXPECT_EQ(f.log.Count("\"tok\""), 0) << "the token is never logged";
}

TEST(AwaitEnrollment, SetupRequiredIsLoggedOnceAndASignInWakesItAtOnce) {
  Fixture f;
  f.http->Answer(201, std::string(kAnswer));
  auto b = f.Make(std::chrono::hours(1));
  Ctx ctx = Ctx::WithTimeout(Ctx::Background(), 30s);
  std::atomic<bool> result{false};
  std::thread waiter([&] { result = awaitEnrollment(ctx, *b, f.log.logger()); });
  // Wait until the loop has logged and gone to sleep, then sign in.
  for (int i = 0; i < 500 && f.log.Count("setup_required") == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(b->EnrollSignIn(Ctx::Background(), {.access_token = "user-token"}));
  waiter.join();
  EXPECT_TRUE(result.load());
  EXPECT_FALSE(ctx.Done()) << "woken by the sign-in, not by the hour-long wait";
  EXPECT_EQ(f.log.Count("setup_required"), 1);
}

TEST(AwaitEnrollment, TheTokenOfARetiredEnrollmentIsNeverPresented) {
  Fixture f;
  f.settings.EnrollmentToken = "tok-old";
  ASSERT_TRUE(enroll::retireEnrollment(f.dir.path(), f.clock, f.settings.EnrollmentToken));
  Ctx ctx = Ctx::WithCancel(Ctx::Background());
  int passes = 0;
  auto b = std::make_unique<SetupBackend>(SetupBackend::Deps{
      .dir = f.dir.path(),
      .settings = [&] { return f.settings; },
      .http = f.http,
      .log = f.log.logger(),
      .now = [&] { return f.clock; },
      .on_settings =
          [&](const managed::Settings&) {
            if (++passes > 5) ctx.Cancel();
            f.clock += 60s;
          },
      .pass_interval = 1ms,
  });
  EXPECT_FALSE(awaitEnrollment(ctx, *b, f.log.logger()));
  EXPECT_TRUE(f.http->requests().empty());
  EXPECT_EQ(f.log.Count("managed_token_of_a_revoked_device"), 1);
}

TEST(AwaitEnrollment, ASignInRacingATokenEnrollmentLeavesOneEnrollment) {
  Fixture f;
  f.settings.EnrollmentToken = "tok";
  // Both calls are accepted, each with its own key; the platform answers slowly so that they overlap.
  std::atomic<int> n{0};
  f.http->Respond([&](const net::HttpRequest&) -> Result<net::HttpAnswer> {
    std::this_thread::sleep_for(20ms);
    std::string body(kAnswer);
    body.replace(body.find("at_first"), 8, "at_key_" + std::to_string(++n));
    return net::HttpAnswer{.status = 201, .headers = {}, .body = body};
  });
  auto b = f.Make(std::chrono::hours(1));
  Ctx ctx = Ctx::WithTimeout(Ctx::Background(), 30s);
  std::thread token([&] { EXPECT_TRUE(awaitEnrollment(ctx, *b, f.log.logger())); });
  std::this_thread::sleep_for(5ms);
  auto signin = b->EnrollSignIn(Ctx::Background(), {.access_token = "user-token"});
  token.join();
  // Whichever came second found "agent.json" and did not enroll again.
  EXPECT_EQ(f.http->requests().size(), 1u);
  if (!signin) {
    EXPECT_EQ(localapi::RefusedCode(signin.error()), "already_enrolled");
  }
  std::string key = ReadAll(f.dir.path() / "device.key");
  EXPECT_EQ(key, "at_key_1\n");
  EXPECT_TRUE(fs::exists(f.dir.path() / "agent.json"));
}

TEST(FormatDelay, WritesHoursMinutesAndSeconds) {
  EXPECT_EQ(FormatDelay(60s), "1m0s");
  EXPECT_EQ(FormatDelay(120s), "2m0s");
  EXPECT_EQ(FormatDelay(3600s), "1h0m0s");
  EXPECT_EQ(FormatDelay(5s), "5s");
}

}  // namespace
}  // namespace ambertide::agent
